#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "client/http_exchange.h"

namespace pelmo_desktop::update {

struct TransferOptions {
  std::chrono::milliseconds timeout{30'000};  // for the whole request
  std::size_t limit = 0;                      // the largest body taken; a longer one fails
  std::string user_agent;
  std::filesystem::path ca_file;  // certificates trusted in place of the system's; tests only
  OnChunk on_chunk;               // may be empty
};

// A GET over https (redirects followed, to https only) that gives the whole
// body of a 200 answer. Blocking: run it on a blocking pool. Every socket is
// close-on-exec. Failures are short texts that never name the address, since
// an address can carry what the log must not show: "the update server answered
// HTTP 404", "Couldn't connect to server", "Transferred a partial file", ...
std::expected<std::vector<std::uint8_t>, std::string> https_get(const std::string& url,
                                                                const TransferOptions& options);

// The same GET, with the body written to the open file `fd` as it arrives in
// place of being held in memory: the number of bytes written. A failed write
// ends the transfer ("the update could not be written: {system's text}").
std::expected<std::uint64_t, std::string> https_get_to_file(const std::string& url, const TransferOptions& options,
                                                            int fd);

}  // namespace pelmo_desktop::update
