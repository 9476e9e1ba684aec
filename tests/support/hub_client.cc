/*
 * Gives tests the client's side of a hub: it starts the hub as a child process, talks HTTP,
 * WebSocket and multipart to it over loopback sockets, streams frames to it and reads its figures
 * from /proc. HubProcess learns the hub's port from its start-up text; TcpClient connects to such
 * a port, and raw_request(), read_head() and read_mjpeg() work on top of it. The parsers take
 * plain strings, so they need no connection. FrameStreamer sends from its own thread until it is
 * destroyed.
 */
#include "support/hub_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace testing_support {

using namespace std::chrono_literals;

HubProcess::HubProcess(const std::string& path, std::vector<std::string> args,
                       std::vector<std::string> env, bool capture_errors)
    : HubProcess(std::vector<std::string>{path}, std::move(args), std::move(env), capture_errors,
                 10s) {}

HubProcess::HubProcess(std::vector<std::string> command, std::vector<std::string> args,
                       std::vector<std::string> env, bool capture_errors,
                       std::chrono::milliseconds start_within) {
  std::vector<std::string> argv = std::move(command);
  argv.insert(argv.end(), args.begin(), args.end());
  // Port 0 leaves the choice to the system, so hubs of several tests do not collide.
  argv.insert(argv.end(), {"--http-port", "0", "--rtsp-port", "0"});
  process_ = std::make_unique<Subprocess>(argv, std::move(env), capture_errors);
  const std::string out = process_->read_until("Ctrl+C", start_within);
  std::smatch match;
  if (!std::regex_search(out, match, std::regex("browser: +https?://[0-9.A-Z]+:([0-9]+)/")))
    throw std::runtime_error("frame-hub did not start: " + out);
  http_port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
}

// May return more than the head, because receive() takes whatever has arrived, and less when the
// time runs out or the connection ends first.
std::string read_head(TcpClient& client, std::chrono::milliseconds timeout) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (head.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    const auto got = client.receive(100ms);
    if (!got) break;
    head += *got;
  }
  return head;
}

std::string websocket_text(const std::string& payload) {
  std::string message{'\x81'};  // the last fragment of a text message
  const std::size_t size = payload.size();
  // The high bit of the second byte says that the payload is masked, as a client's must be. Sizes
  // below 126 fit in that byte; 126 and 127 announce a length of 2 or 8 bytes, high byte first. So
  // 5 bytes give 0x85, and 300 give 0xFE 0x01 0x2C.
  if (size < 126) {
    message.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xffff) {
    message.push_back(static_cast<char>(0x80 | 126));
    message.push_back(static_cast<char>(size >> 8));
    message.push_back(static_cast<char>(size & 0xff));
  } else {
    message.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      message.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff));
  }
  // A fixed mask keeps the messages repeatable. An 'H' at the start goes out as 0x48 ^ 0x12 =
  // 0x5A.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  message.append(mask, 4);
  for (std::size_t i = 0; i < size; ++i)
    message.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return message;
}

// The socket is closed before returning, so the port is not reserved for the caller.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in `address` is 0, so bind lets the system pick one; getsockname then writes the
  // picked port into it.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  // Saved first, because close() may change errno.
  const int error = errno;
  ::close(fd);
  if (!bound) throw std::runtime_error(std::string("bind: ") + std::strerror(error));
  return ntohs(address.sin_port);
}

TcpListener::TcpListener(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const char* failed = nullptr;
  // SO_REUSEADDR has to be set before bind; it lets the port be taken again while old connections
  // on it are still in TIME-WAIT. The chain stops at the first call that fails and keeps its name
  // for the message.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    failed = "setsockopt";
  else if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    failed = "bind";
  else if (::listen(fd_, 1) != 0)
    failed = "listen";
  else if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    failed = "getsockname";
  // The destructor does not run for an object whose constructor throws, so the socket is closed
  // here.
  if (failed != nullptr) {
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string(failed) + ": " + std::strerror(error));
  }
  port_ = ntohs(address.sin_port);
}

TcpListener::~TcpListener() { ::close(fd_); }

bool can_listen_on(std::uint16_t port) {
  try {
    // The listener is gone again on return, which frees the port. Any failure in its constructor,
    // not only a taken port, counts as "no".
    const TcpListener listener(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The folder has one entry for each open descriptor. The iterator throws when the process no
// longer exists.
int descriptors_of(int pid) {
  const auto folder = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<int>(std::distance(begin(folder), end(folder)));
}

int close_wait_connections(int pid, std::uint16_t port) {
  // This table lists the IPv4 sockets of the process's whole network namespace, not just its own,
  // which is why the port has to select them.
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  if (!table) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  int found = 0;
  // "  sl  local_address rem_address   st ...": addresses as HEX:PORT in hex, CLOSE-WAIT is 08.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    // A local address ending in ":1F90" is port 8080. CLOSE-WAIT means that the peer has closed
    // and this side has not yet.
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
        state == "08")
      ++found;
  }
  return found;
}

namespace {

// A figure of /proc/PID/status in kB, such as "VmRSS:"; -1 when it has none.
long status_kb(pid_t pid, const std::string& name) {
  // stol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120. A process that is
  // gone leaves nothing to read and gives -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return -1;
}

}  // namespace

long HubProcess::resident_kb() const { return status_kb(process_->pid(), "VmRSS:"); }

// VmHWM is the highest resident size so far, so it does not fall when memory is given back.
long HubProcess::peak_kb() const { return status_kb(process_->pid(), "VmHWM:"); }

TcpClient::TcpClient(std::uint16_t port, int receive_buffer, std::uint32_t from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Set before connect, because the window scale is agreed in the handshake. A small buffer makes
  // the sender feel a slow reader soon.
  if (receive_buffer > 0 &&
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0)
    throw std::runtime_error(std::string("setsockopt: ") + std::strerror(errno));
  if (from != 0) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
      throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// send() may take only part of the bytes, so it goes on from there. False means that the
// connection no longer takes any.
bool TcpClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// An empty string means that nothing came within `wait`, and the caller may try again; nullopt
// means that the connection was closed or failed. A poll that fails or is interrupted looks like
// nothing having come.
std::optional<std::string> TcpClient::receive(std::chrono::milliseconds wait, std::size_t limit) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready <= 0) return std::string();
  std::string bytes(limit, '\0');
  const ssize_t n = ::recv(fd_, bytes.data(), limit, 0);
  if (n <= 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

std::string TcpClient::receive_all(std::chrono::milliseconds timeout, bool* closed) {
  std::string all;
  const auto end = std::chrono::steady_clock::now() + timeout;
  if (closed) *closed = false;
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0; the minimum of 1 ms keeps the last rounds
    // from spinning.
    const auto bytes = receive(std::max(left, 1ms));
    if (!bytes) {
      if (closed) *closed = true;
      break;
    }
    all += *bytes;
  }
  return all;
}

std::string header_field(const std::string& head, const std::string& name) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // The line break in front makes the name match only at the start of a line: "Length" does not
  // find "Content-Length". Lowering the case keeps all positions, so the value is cut from the
  // original text with its own case.
  const std::string wanted = "\r\n" + lower(name) + ":";
  const std::string lowered = lower(head);
  const auto at = lowered.find(wanted);
  if (at == std::string::npos) return {};
  const auto start = head.find_first_not_of(' ', at + wanted.size());
  // The last line may lack a line break, as raw_request() cuts the head before it. find then gives
  // npos, and the huge count makes substr take the rest.
  return head.substr(start, head.find("\r\n", start) - start);
}

// "5\r\nhello\r\n0\r\n\r\n" gives "hello" with `whole` true. A body that stops early gives what
// has come of it, and `whole` stays false.
std::string dechunked(const std::string& body, bool* whole) {
  std::string bytes;
  std::size_t at = 0;
  if (whole) *whole = false;
  for (;;) {
    const auto end_of_size = body.find("\r\n", at);
    if (end_of_size == std::string::npos) return bytes;
    const std::size_t size = std::stoul(body.substr(at, end_of_size - at), nullptr, 16);
    const std::size_t start = end_of_size + 2;
    if (size == 0) {
      if (whole) *whole = body.compare(start, 2, "\r\n") == 0;
      return bytes;
    }
    if (body.size() < start + size + 2) return bytes + body.substr(start);
    bytes += body.substr(start, size);
    at = start + size + 2;
  }
}

HttpResponse raw_request(std::uint16_t port, const std::string& request,
                         std::chrono::milliseconds timeout, std::uint32_t from) {
  TcpClient client(port, 0, from);
  client.send(request);
  // Ends when the hub closes the connection or when the time is up. What came by then is parsed
  // either way; without a blank line all of it is the head.
  const std::string all = client.receive_all(timeout);
  HttpResponse response;
  const auto end_of_head = all.find("\r\n\r\n");
  response.head = all.substr(0, end_of_head);
  if (end_of_head != std::string::npos) response.body = all.substr(end_of_head + 4);
  if (response.field("Transfer-Encoding") == "chunked") response.body = dechunked(response.body);
  std::smatch match;
  if (std::regex_search(response.head, match, std::regex("^HTTP/1\\.[01] ([0-9]{3})")))
    response.status = std::stoi(match[1]);
  return response;
}

// `extra` must be whole header lines, each with its line break. "Connection: close" asks the hub
// to hang up after the answer, which ends the read before the timeout.
HttpResponse http_get(std::uint16_t port, const std::string& path, const std::string& extra) {
  return raw_request(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                               extra + "\r\n");
}

// Takes pieces of any size: an unfinished part stays in buffer_ until a later call completes it,
// and one call may finish several.
void MultipartReader::feed(const std::string& bytes) {
  buffer_ += bytes;
  for (;;) {
    const auto end_of_head = buffer_.find("\r\n\r\n");
    if (end_of_head == std::string::npos) return;
    const std::string head = buffer_.substr(0, end_of_head);
    std::smatch match;
    // The boundary must stand at the very start of the buffer, so stray bytes between two parts
    // count as malformed. The rest is then discarded, as the next boundary can no longer be told
    // from image data.
    if (head.rfind("--frame\r\n", 0) != 0 ||
        head.find("\r\nContent-Type: image/jpeg") == std::string::npos ||
        !std::regex_search(head, match, std::regex("\r\nContent-Length: ([0-9]+)"))) {
      well_formed_ = false;
      buffer_.clear();
      return;
    }
    const std::size_t length = std::stoul(match[1]);
    const std::size_t start = end_of_head + 4;
    // The 2 are the line break after the image. Waiting for it too means that the next part starts
    // exactly at the front of the buffer.
    if (buffer_.size() < start + length + 2) return;
    if (buffer_.compare(start + length, 2, "\r\n") != 0) well_formed_ = false;
    parts_.push_back(buffer_.substr(start, length));
    ++parts_seen_;
    buffer_.erase(0, start + length + 2);
  }
}

std::vector<std::string> MultipartReader::take() {
  std::vector<std::string> parts;
  // The swap leaves parts_ empty for the next images; parts_seen_ goes on counting all of them.
  parts.swap(parts_);
  return parts;
}

std::string read_mjpeg(TcpClient& client, MultipartReader& reader, std::size_t count,
                       std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string head;
  std::string pending;
  while (std::chrono::steady_clock::now() < end) {
    const auto bytes = client.receive(100ms);
    if (!bytes) break;
    if (head.empty()) {
      // The head may arrive in pieces, so they gather here until its blank line. What follows in
      // the same piece already belongs to the first part and goes to the reader.
      pending += *bytes;
      const auto end_of_head = pending.find("\r\n\r\n");
      if (end_of_head == std::string::npos) continue;
      head = pending.substr(0, end_of_head + 4);
      reader.feed(pending.substr(end_of_head + 4));
    } else {
      reader.feed(*bytes);
    }
    // Compared with the reader's total, so parts it saw before this call count towards `count`.
    if (reader.parts_seen() >= count) break;
  }
  return head;
}

FrameStreamer::FrameStreamer(net::Endpoint from, Frame frame, double fps, std::uint16_t to_port)
    : FrameStreamer(from, std::vector<Frame>{std::move(frame)}, fps, to_port) {}

FrameStreamer::FrameStreamer(net::Endpoint from, const std::vector<Frame>& frames, double fps,
                             std::uint16_t to_port) {
  auto sender = std::make_shared<LoopbackSender>(from, to_port);
  std::vector<std::vector<Datagram>> sliced;
  // Sliced once beforehand, so that the thread has only to send.
  for (const Frame& frame : frames) sliced.push_back(slices(frame));
  // The thread owns the sender and the datagrams, which outlive the constructor that way. It also
  // uses `this`, so the object must stay where it is.
  thread_ = std::thread([this, sender, sliced = std::move(sliced), fps] {
    // 25 frames a second give a period of 40 ms. `fps` must be above 0, and `frames` must not be
    // empty because the loop divides by its size.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1 / fps));
    auto due = std::chrono::steady_clock::now();
    while (!stop_) {
      sender->send_all(sliced[sent_ % sliced.size()]);
      ++sent_;
      // Counted from the last due time, not from now, so the time spent sending does not lower the
      // rate. After a delay sleep_until returns at once until the stream has caught up.
      due += period;
      std::this_thread::sleep_until(due);
    }
  });
}

FrameStreamer::~FrameStreamer() {
  // The flag comes before join, or the thread would never end. The wait can last about one period,
  // as a sleeping thread sees the flag only when it wakes.
  stop_ = true;
  thread_.join();
}

std::chrono::system_clock::time_point parse_hub_time(const std::string& text) {
  std::tm parts{};
  int ms = 0;
  // The fraction is read as a whole number of milliseconds, so it needs three digits: ".250" is
  // 250 ms, but ".5" would be 5.
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
              &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms);
  // std::tm counts years from 1900 and months from 0, so year 2001 becomes 101 and month 3 becomes
  // 2. timegm then reads the fields as UTC, where mktime would take local time.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(ms);
}

}  // namespace testing_support
