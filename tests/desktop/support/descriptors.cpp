/*
 * Reads /proc to tell what a process holds open, which processes descend from it and what it is
 * called. Processes and descriptors can vanish during a scan, so failed reads end a loop or leave
 * an entry out instead of throwing, and a result is a snapshot.
 */
#include "descriptors.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace pelmo_test {

namespace fs = std::filesystem;

std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* rest = nullptr;
    const long fd = std::strtol(name.c_str(), &rest, 10);
    // Skips names that are not wholly a number, and the three standard streams.
    if (*rest != '\0' || fd <= 2) continue;
    std::error_code link_ec;
    auto target = fs::read_symlink(it->path(), link_ec);
    // A descriptor closed since it was listed has no link to read and is left out.
    if (!link_ec) out[static_cast<int>(fd)] = target.string();
  }
  return out;
}

namespace {

// The parent of process `pid`: the field after the name in /proc/PID/stat,
// whose name may hold spaces and parentheses itself.
pid_t parent_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis ends the name: "12 (a) b) S 1" leaves " S 1", so the parent is 1.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    children.emplace(parent_of(name), static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  // Walks down from pid, which is not itself in the result; each child found is also queued to
  // have its own children looked up.
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(next);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::string process_name(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace pelmo_test
