#include "display_x11.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

result<displayName> parseDisplayName(std::string_view name) {
  std::string quotedName(1, '"');
  quotedName.append(name).push_back('"');
  size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return failure{"cannot parse display name " + quotedName};
  displayName d;
  d.host = name.substr(0, colon);
  std::string_view rest = name.substr(colon + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  size_t dot = rest.find('.');
  d.number = rest.substr(0, dot);
  if (!digits(d.number)) return failure{"cannot parse display name " + quotedName};
  if (dot != std::string_view::npos) {
    std::string_view screen = rest.substr(dot + 1);
    int value = 0;
    auto [end, ec] = std::from_chars(screen.data(), screen.data() + screen.size(), value);
    if (!digits(screen) || ec != std::errc() || end != screen.data() + screen.size())
      return failure{"display " + quotedName + " has no screen \"" + std::string(screen) + "\""};
    d.screen = value;
  }
  // "unix:N" is the local display N to Xlib and to older libxcb; newer libxcb
  // reads "unix:" as the start of a socket path. Writing it ":N" gives every
  // libxcb the one meaning.
  if (d.host == "unix") d.host.clear();
  d.connectTo = d.host + ":" + std::string(rest);
  return d;
}

std::string authorityFile(const char* xauthority, const char* home) {
  if (xauthority && *xauthority) return xauthority;
  if (home && *home) return std::string(home) + "/.Xauthority";
  return "";
}

const authEntry* pickCookie(const std::vector<authEntry>& entries,
                            const std::vector<std::pair<uint16_t, std::string>>& addresses,
                            std::string_view number) {
  for (const auto& [family, address] : addresses) {
    for (const authEntry& e : entries) {
      if (e.name != "MIT-MAGIC-COOKIE-1") continue;
      bool host = e.family == familyWild || (e.family == family && e.address == address);
      bool display = e.number.empty() || e.number == number;
      if (host && display) return &e;
    }
  }
  return nullptr;
}

std::optional<std::string> readAuthorityBytes(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // O_NONBLOCK: opening a FIFO that nobody writes to must not wait for a
  // writer. What was opened is checked on the descriptor itself, so that a
  // rename between a check and the open cannot swap it.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> owner(&fd, [](int* f) { close(*f); });
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(authorityBound))
    return std::nullopt;
  // Read to the end, but never past the bound: the file may grow meanwhile.
  std::string bytes(authorityBound + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > authorityBound) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

std::vector<authEntry> readAuthority(const std::string& path) {
  std::vector<authEntry> entries;
  std::optional<std::string> bytes = readAuthorityBytes(path);
  if (!bytes || bytes->empty()) return entries;
  // libXau's reader, on the bytes in memory: it stops at their end.
  std::unique_ptr<FILE, int (*)(FILE*)> f(fmemopen(bytes->data(), bytes->size(), "rb"), std::fclose);
  if (!f) return entries;
  auto text = [](const char* p, unsigned short n) { return std::string(p ? p : "", p ? n : 0); };
  while (Xauth* a = XauReadAuth(f.get())) {
    entries.push_back({a->family, text(a->address, a->address_length), text(a->number, a->number_length),
                       text(a->name, a->name_length), text(a->data, a->data_length)});
    XauDisposeAuth(a);
  }
  return entries;
}

namespace {

// The (family, address) pairs an authority entry for this host is filed
// under, in the order to try them: for the local display and for loopback,
// this machine's name; otherwise each address the host name resolves to.
std::vector<std::pair<uint16_t, std::string>> hostAddresses(const std::string& host) {
  std::vector<std::pair<uint16_t, std::string>> out;
  char name[256] = {};
  std::string local = gethostname(name, sizeof name - 1) == 0 ? name : "";
  if (host.empty() || host[0] == '/') {
    out.emplace_back(familyLocal, local);
    return out;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      const auto* bytes = reinterpret_cast<const char*>(&in->sin_addr);
      if (bytes[0] == 127) {
        out.emplace_back(familyLocal, local);
      } else {
        out.emplace_back(familyInternet, std::string(bytes, 4));
      }
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
        out.emplace_back(familyLocal, local);
      } else if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        out.emplace_back(familyInternet, std::string(bytes + 12, 4));
      } else {
        out.emplace_back(familyInternet6, std::string(bytes, 16));
      }
    }
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace

result<displayTarget> chooseDisplay(const char* display) {
  if (display == nullptr || *display == '\0') return failure{"DISPLAY is not set"};
  result<displayName> name = parseDisplayName(display);
  if (!name) return name.error();
  // The display's MIT-MAGIC-COOKIE-1 entry, chosen here: left to itself,
  // libxcb takes an XDM-AUTHORIZATION-1 entry first when the file has one.
  std::vector<authEntry> entries =
      readAuthority(authorityFile(std::getenv("XAUTHORITY"), std::getenv("HOME")));
  const authEntry* cookie = pickCookie(entries, hostAddresses(name->host), name->number);
  displayTarget target{std::move(*name), std::nullopt};
  if (cookie) target.cookie = cookie->data;
  return target;
}
