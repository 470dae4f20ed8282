#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelmo_test {

// What the descriptors of process `pid` above 2 lead to, by number, as
// /proc shows them ("socket:[4711]", "pipe:[12]", "/dev/null", ...).
std::map<int, std::string> descriptors_of(pid_t pid);

// The processes that `pid` started and theirs in turn, as /proc lists them now.
std::vector<pid_t> descendants_of(pid_t pid);

// The name the kernel keeps for process `pid` ("WebKitNetworkP"), empty once it has gone.
std::string process_name(pid_t pid);

}  // namespace pelmo_test
