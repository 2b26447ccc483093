#include "core/port_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/fd.hpp"

namespace zentor::core {
namespace {

constexpr const char* kListenState = "0A";

struct Listener {
  unsigned long inode = 0;
  unsigned long uid = 0;
};

// The kernel prints each 32-bit word of an address as its raw value in hex.
std::optional<std::uint32_t> hex_word(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// True for 127.0.0.1 and the wildcard (also ::ffff:127.0.0.1 and ::ffff:0.0.0.0)
// as the kernel holds an address: 32-bit words in network order, IPv4 in the
// first.
bool reaches_loopback(int family, const std::uint32_t (&words)[4]) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET) return words[0] == loopback || words[0] == 0;
  if (words[0] != 0 || words[1] != 0) return false;
  const bool wildcard = words[2] == 0 && words[3] == 0;
  const bool mapped = words[2] == htonl(0xffff) && (words[3] == loopback || words[3] == 0);
  return wildcard || mapped;
}

// The same, in the /proc/net/tcp or tcp6 form.
bool reaches_loopback(std::string_view address) {
  std::uint32_t words[4] = {};
  const std::size_t count = address.size() / 8;
  if (address.size() % 8 != 0 || (count != 1 && count != 4)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    auto word = hex_word(address.substr(i * 8, 8));
    if (!word) return false;
    words[i] = *word;
  }
  return reaches_loopback(count == 1 ? AF_INET : AF_INET6, words);
}

// The listening sockets on `port` that a connection to 127.0.0.1 may reach,
// asked of the kernel's socket diagnostics (netlink): it walks only the
// listening sockets, where the /proc tables list every socket of the machine
// (thousands after a test of every server, each a line to parse, on every ask
// of the health wait). None when the kernel does not answer.
std::optional<std::vector<Listener>> diagnosed_listeners(std::uint16_t port) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;
  std::vector<Listener> found;
  alignas(nlmsghdr) char buffer[16384];
  for (int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<std::uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1U << TCP_LISTEN;
    ask.request.id.idiag_sport = htons(port);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return std::nullopt;
    }
    for (bool done = false; !done;) {
      ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      auto left = static_cast<unsigned int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state != TCP_LISTEN || ntohs(m->id.idiag_sport) != port) continue;
        std::uint32_t words[4];
        std::memcpy(words, m->id.idiag_src, sizeof words);
        if (!reaches_loopback(m->idiag_family, words)) continue;
        found.push_back({m->idiag_inode, m->idiag_uid});
      }
    }
  }
  return found;
}

// Listening sockets on `port` that a connection to 127.0.0.1 may reach; none
// when neither the kernel's diagnostics nor the tables can be read.
std::optional<std::vector<Listener>> loopback_listeners(std::uint16_t port) {
  if (auto found = diagnosed_listeners(port)) return found;
  std::vector<Listener> found;
  bool read_any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    read_any = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      Listener l;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> l.uid)) continue;
      std::string timeout;
      if (!(fields >> timeout >> l.inode)) continue;
      if (state != kListenState) continue;
      auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      auto local_port = hex_word("0000" + local.substr(colon + 1));
      if (!local_port || *local_port != port || !reaches_loopback(std::string_view(local).substr(0, colon))) continue;
      found.push_back(l);
    }
  }
  if (!read_any) return std::nullopt;
  return found;
}

// The socket inodes among the process's descriptors; none when they cannot be read.
std::optional<std::vector<unsigned long>> socket_inodes(pid_t pid) {
  auto dir_path = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return std::nullopt;
  std::vector<unsigned long> inodes;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    auto link = fmt::format("{}/{}", dir_path, entry->d_name);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
  }
  ::closedir(dir);
  return inodes;
}

std::optional<unsigned long> effective_uid(pid_t pid) {
  // The process may end while it is read: no exception, just no answer.
  auto status = read_whole_file(fmt::format("/proc/{}/status", pid).c_str());
  if (!status) return std::nullopt;
  std::istringstream in(*status);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return effective;
  }
  return std::nullopt;
}

}  // namespace

ListenerOwner listener_owner(pid_t pid, std::uint16_t port) {
  auto listeners = loopback_listeners(port);
  if (!listeners) return ListenerOwner::Other;
  if (listeners->empty()) return ListenerOwner::None;
  if (auto inodes = socket_inodes(pid)) {
    for (const auto& l : *listeners) {
      if (std::find(inodes->begin(), inodes->end(), l.inode) == inodes->end()) return ListenerOwner::Other;
    }
    return ListenerOwner::Engine;
  }
  auto uid = effective_uid(pid);
  if (!uid) return ListenerOwner::Other;
  for (const auto& l : *listeners) {
    if (l.uid != *uid) return ListenerOwner::Other;
  }
  return ListenerOwner::Engine;
}

}  // namespace zentor::core
