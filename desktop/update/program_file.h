#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "base/fd.h"

namespace pelmo_desktop::update {

// The file this process runs from (symbolic links resolved).
std::expected<std::filesystem::path, std::string> this_program();

// The next program file, written beside the one it replaces: a private
// temporary file in the same folder (0600 until it is committed), removed
// when the draft goes uncommitted, so a failed download or verification
// leaves the old program and nothing else.
class ProgramDraft {
 public:
  // Fails with "{path} cannot be replaced: {system's text}" when `path` is no
  // program file or its folder takes no new file.
  static std::expected<ProgramDraft, std::string> beside(const std::filesystem::path& path);
  ProgramDraft(ProgramDraft&& other) noexcept;
  ProgramDraft& operator=(ProgramDraft&&) = delete;
  ~ProgramDraft();

  // The open file, for writing the new program and reading it back.
  int fd() const { return fd_.get(); }
  // Gives the file the old program's mode, syncs it and renames it over the
  // program, atomically; the folder is synced after.
  std::expected<void, std::string> commit();

 private:
  ProgramDraft(std::filesystem::path program, std::filesystem::path name, pelmo_core::Fd fd, mode_t mode)
      : program_(std::move(program)), name_(std::move(name)), fd_(std::move(fd)), mode_(mode) {}

  std::filesystem::path program_;
  std::filesystem::path name_;  // empty once committed or moved from
  pelmo_core::Fd fd_;
  mode_t mode_ = 0;
};

// Starts `path` in place of this process, with this process's own arguments,
// after marking every descriptor above standard error close-on-exec, so that
// nothing this process opened reaches the new program. Returns only when the
// program could not be started, with the reason.
std::string restart_program(const std::filesystem::path& path);

}  // namespace pelmo_desktop::update
