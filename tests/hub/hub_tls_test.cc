// The real frame-hub serving HTTPS (--tls-cert, --tls-key) to real clients: curl and openssl
// s_client trusting a root authority made by the test, whose intermediate signed the hub's
// certificate; clients that must be refused, a certificate renewed under a running hub, and
// connections that never begin their handshake. The page and its live socket over TLS are in
// hub_browser_test.cc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <opencv2/imgcodecs.hpp>

#include "support/command.h"
#include "support/frames.h"
#include "support/hub_client.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "support/test_certificate.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::uint32_t kCamera = 0x7f000002;  // 127.0.0.2
const std::string kCameraId = "127.0.0.2";
const std::string kCurl = "/usr/bin/curl";

std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

class HubOverTls : public ::testing::Test {
 protected:
  void start(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--tls-cert", served_.chain, "--tls-key", served_.key};
    args.insert(args.end(), more.begin(), more.end());
    hub_ = std::make_unique<HubProcess>(FRAME_HUB_PATH, args, std::vector<std::string>{}, true);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(hub_->http_port()) + path;
  }
  // curl trusting the test's root, with `args` after its own.
  CommandResult curl(std::vector<std::string> args) const {
    std::vector<std::string> argv{kCurl, "-sS", "--cacert", authority_.root()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
  }
  // GET `path` into `into`: curl's status, and its line "CODE CONTENT-TYPE".
  CommandResult get(const std::string& path, const std::string& into) const {
    return curl({"-o", into, "-w", "%{http_code} %{content_type}", url(path)});
  }
  // MJPEG of the camera into `into` until the stream is stopped, by curl in the background.
  std::unique_ptr<Subprocess> watch_mjpeg(const std::string& into) const {
    return std::make_unique<Subprocess>(
        std::vector<std::string>{kCurl, "-sSN", "--cacert", authority_.root(), "-o", into,
                                 url("/camera/" + kCameraId + "/stream.mjpg")});
  }
  // The subject of the certificate a new connection is served, as openssl s_client says it,
  // after "subject=" ("CN = hub-1"); empty when the handshake or the check failed.
  std::string served_subject() const {
    const CommandResult result = run_command(
        {"/bin/sh", "-c",
         "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(hub_->http_port()) +
             " -CAfile '" + authority_.root() + "' -verify_return_error </dev/null"});
    std::smatch subject;
    if (result.status != 0 ||
        !std::regex_search(result.out, subject, std::regex("subject=([^\n]*)")))
      return {};
    return subject[1];
  }
  // Whether the camera is a camera of the hub yet.
  bool camera_listed() const {
    const CommandResult result = curl({url("/cameras.json")});
    return result.out.find("\"" + kCameraId + "\"") != std::string::npos;
  }

  TempFolder folder_{"hub-tls"};
  TestAuthority authority_{folder_.path()};
  ServerCertificate served_ = authority_.issue("hub-1");
  std::unique_ptr<HubProcess> hub_;
};

// The MJPEG parts in the file `path`, a stream's body as curl keeps it; `well_formed` tells
// whether their layout held.
std::vector<std::string> mjpeg_parts(const std::string& path, bool* well_formed) {
  MultipartReader reader;
  reader.feed(file_bytes(path));
  *well_formed = reader.well_formed();
  return reader.take();
}

TEST_F(HubOverTls, AClientTrustingTheRootGetsEveryAnswerOverTheIntermediatesChain) {
  start({"--record", folder_.file("recordings"), "--segment-seconds", "1"});
  FrameStreamer camera({kCamera, 0}, numbered_frame(3), 30);
  ASSERT_TRUE(eventually([&] { return camera_listed(); }, 10s));

  struct Case {
    std::string path, type;
  };
  const std::vector<Case> cases{{"/", "text/html"},
                                {"/cameras.json", "application/json"},
                                {"/metrics", "text/plain"},
                                {"/camera/" + kCameraId + "/snapshot.png", "image/png"},
                                {"/camera/" + kCameraId + "/snapshot.jpg", "image/jpeg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string into = folder_.file("answer");
    const CommandResult result = get(c.path, into);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("200 " + c.type, 0), 0u) << result.out;
    if (c.type.rfind("image/", 0) == 0) {
      EXPECT_EQ(cv::imread(into).size(), cv::Size(160, 120));
    }
  }

  // The stream, part after part, over one TLS connection.
  const std::string mjpeg = folder_.file("stream.mjpg");
  const CommandResult streamed =
      curl({"--max-time", "2", "-o", mjpeg, url("/camera/" + kCameraId + "/stream.mjpg")});
  EXPECT_EQ(streamed.status, 28) << "curl ends it at --max-time: " << streamed.err;
  bool well_formed = false;
  const auto parts = mjpeg_parts(mjpeg, &well_formed);
  EXPECT_TRUE(well_formed);
  ASSERT_GE(parts.size(), 10u);
  EXPECT_EQ(
      cv::imdecode(std::vector<uchar>(parts[0].begin(), parts[0].end()), cv::IMREAD_COLOR).size(),
      cv::Size(160, 120));

  // A recorded segment and a clip of it downloaded whole, by HTTP/1.1 (the clip chunked) and by
  // HTTP/1.0 (the clip ending with the connection, TLS's close_notify saying it is whole).
  std::string json;
  std::smatch segment;
  const std::regex done(
      R"re("start":"([^"]+)","end":"([^"]+)","bytes":([0-9]+),"recording":false,"url":"([^"]+)")re");
  // A whole segment with time in it (one of a single frame starts where it ends).
  ASSERT_TRUE(eventually(
      [&] {
        json = curl({url("/camera/" + kCameraId + "/recordings.json")}).out;
        for (auto at = std::sregex_iterator(json.begin(), json.end(), done);
             at != std::sregex_iterator(); ++at)
          if ((*at)[1].str() != (*at)[2].str()) {
            segment = *at;
            return true;
          }
        return false;
      },
      10s));
  const std::uintmax_t bytes = std::stoull(segment[3]);
  const std::string clip =
      "/camera/" + kCameraId + "/clip.mp4?from=" + segment[1].str() + "&to=" + segment[2].str();
  for (const std::string version : {"--http1.1", "--http1.0"}) {
    SCOPED_TRACE(version);
    const std::string into = folder_.file("segment.mp4");
    CommandResult result = curl({version, "-o", into, url(segment[4])});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(size_of(into), bytes);
    result = curl({version, "-o", into, "-w", "%{http_code}", url(clip)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "200");
    EXPECT_EQ(file_bytes(into).substr(4, 4), "ftyp") << "an MP4";
  }
  // A clip ended by the connection is known to be whole by the hub's close_notify, which curl
  // does not ask for; s_client shows it.
  const std::string request = folder_.file("request");
  write_bytes(request, "GET " + clip + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const CommandResult ended = run_command(
      {"/bin/sh", "-c",
       "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(hub_->http_port()) +
           " -CAfile '" + authority_.root() + "' -msg -ign_eof <'" + request + "' 2>&1"});
  EXPECT_NE(ended.out.find("HTTP/1.1 200 OK"), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("<<< TLS 1.3, Alert [length 0002], warning close_notify"),
            std::string::npos)
      << ended.out.substr(ended.out.size() - std::min<std::size_t>(ended.out.size(), 2000));
  const CommandResult events = get("/events.json", folder_.file("events.json"));
  EXPECT_EQ(events.out.rfind("200 application/json", 0), 0u) << events.out << events.err;
}

TEST_F(HubOverTls, PlainHttpAnUntrustingClientAndOldTlsAreRefusedWhileAStreamGoesOn) {
  start();
  FrameStreamer camera({kCamera, 0}, numbered_frame(4), 30);
  ASSERT_TRUE(eventually([&] { return camera_listed(); }, 10s));
  const std::string mjpeg = folder_.file("stream.mjpg");
  auto watcher = watch_mjpeg(mjpeg);
  ASSERT_TRUE(eventually([&] { return size_of(mjpeg) > 0; }, 5s));

  const std::string port = std::to_string(hub_->http_port());
  // s_client's own lowest security level, so that only the hub can refuse what it offers.
  const std::string s_client = "/usr/bin/openssl s_client -connect 127.0.0.1:" + port +
                               " -cipher DEFAULT@SECLEVEL=0 </dev/null 2>&1 ";
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::string said;  // what the client says of its refusal
  };
  const std::vector<Case> cases{
      {"plain HTTP",
       {kCurl, "-sS", "--fail-with-body", "http://127.0.0.1:" + port + "/"},
       "This port of frame-hub speaks HTTPS only"},
      {"a client without the root",
       {kCurl, "-sS", "https://127.0.0.1:" + port + "/"},
       "certificate problem"},
      {"TLS 1.1", {"/bin/sh", "-c", s_client + "-tls1_1"}, "alert protocol version"},
      {"TLS 1.0", {"/bin/sh", "-c", s_client + "-tls1"}, "alert protocol version"},
      {"TLS 1.2 with a cipher that is not authenticated encryption",
       {"/bin/sh", "-c", s_client + "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"},
       "alert handshake failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uintmax_t before = size_of(mjpeg);
    const CommandResult result = run_command(c.argv, false, 10s);
    EXPECT_NE(result.status, 0) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.said), std::string::npos)
        << result.out << result.err;
    // The stream opened before goes on meanwhile, and a trusting client is answered.
    EXPECT_TRUE(eventually([&] { return size_of(mjpeg) > before; }, 3s));
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url("/")}).out, "200");
  }
  bool well_formed = false;
  EXPECT_GE(mjpeg_parts(mjpeg, &well_formed).size(), 3u);
  EXPECT_TRUE(well_formed);
  EXPECT_TRUE(watcher->running()) << "the stream ended";
}

// Streams over TLS follow the rules of streams over HTTP: a reader slower than the camera gets
// the newest part whenever it has taken the one before, however long that takes it; one that
// stops reading is cut once it has taken no byte for 5 s.
TEST_F(HubOverTls, ASlowReaderSkipsToTheNewestPartAndOneThatStopsReadingIsCut) {
  // Parts of tens of kB, so that a reader that stops fills its buffers within seconds.
  start({"--scale", "8"});
  FrameStreamer camera({kCamera, 0}, numbered_frame(6), 30);
  ASSERT_TRUE(eventually([&] { return camera_listed(); }, 10s));
  auto mjpeg_clients = [&] {
    const std::string json = curl({url("/cameras.json")}).out;
    std::smatch count;
    return std::regex_search(json, count, std::regex("\"mjpeg\":([0-9]+)")) ? std::stoi(count[1])
                                                                            : -1;
  };
  const std::string slow_file = folder_.file("slow.mjpg");
  Subprocess slow({kCurl, "-sSN", "--cacert", authority_.root(), "--limit-rate", "200k", "-o",
                   slow_file, url("/camera/" + kCameraId + "/stream.mjpg")});
  // s_client writes what it reads to a pipe that nobody reads: once the pipe and the socket's
  // buffers are full it reads no more. It goes on past the end of its input (-quiet).
  const std::string request = folder_.file("request");
  write_bytes(request,
              "GET /camera/" + kCameraId + "/stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Subprocess stalled({"/bin/sh", "-c",
                      "exec /usr/bin/openssl s_client -quiet -connect 127.0.0.1:" +
                          std::to_string(hub_->http_port()) + " <'" + request + "' 2>/dev/null"});
  ASSERT_TRUE(eventually([&] { return mjpeg_clients() == 2; }, 5s));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return mjpeg_clients() == 1; }, 30s)) << "the stalled reader";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(seconds, 5.0) << "cut before it could have stalled for 5 s";
  EXPECT_TRUE(slow.running()) << "the slow reader was cut";
  bool well_formed = false;
  const auto parts = mjpeg_parts(slow_file, &well_formed);
  EXPECT_TRUE(well_formed);
  EXPECT_GE(parts.size(), 2u);
  // At 200 kB/s it takes a few of the camera's 30 parts a second: the others are skipped.
  EXPECT_LT(static_cast<double>(parts.size()), 15 * (seconds + 2)) << "fed every part";
}

TEST_F(HubOverTls, SighupServesARenewedPairToTheNextConnectionAndKeepsItPastABrokenOne) {
  start();
  FrameStreamer camera({kCamera, 0}, numbered_frame(5), 30);
  ASSERT_TRUE(eventually([&] { return camera_listed(); }, 10s));
  EXPECT_EQ(served_subject(), "CN = hub-1");
  const std::string mjpeg = folder_.file("stream.mjpg");
  auto watcher = watch_mjpeg(mjpeg);
  ASSERT_TRUE(eventually([&] { return size_of(mjpeg) > 0; }, 5s));

  // Renewed as a certificate robot renews it: the same files written again.
  const ServerCertificate renewed = authority_.issue("hub-2");
  write_bytes(served_.chain, file_bytes(renewed.chain));
  write_bytes(served_.key, file_bytes(renewed.key));
  ASSERT_EQ(::kill(hub_->process().pid(), SIGHUP), 0);
  EXPECT_TRUE(eventually([&] { return served_subject() == "CN = hub-2"; }, 5s));

  const ServerCertificate other = authority_.issue("hub-3");
  struct Case {
    std::string what, chain, key, said;
  };
  const std::vector<Case> broken{
      {"no certificate", "not a certificate\n", file_bytes(renewed.key), "--tls-cert"},
      {"a certificate cut short", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
       file_bytes(renewed.key), "--tls-cert: no PEM certificate chain"},
      {"another certificate's key", file_bytes(other.chain), file_bytes(renewed.key),
       "key values mismatch"},
      {"no key", file_bytes(renewed.chain), "", "--tls-key"},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.what);
    const std::size_t said_before = hub_->process().errors().size();
    write_bytes(served_.chain, c.chain);
    write_bytes(served_.key, c.key);
    ASSERT_EQ(::kill(hub_->process().pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually(
        [&] {
          const std::string said = hub_->process().errors().substr(said_before);
          return said.find("the certificate is not renewed") != std::string::npos &&
                 said.find(c.said) != std::string::npos;
        },
        5s))
        << hub_->process().errors().substr(said_before);
    EXPECT_EQ(served_subject(), "CN = hub-2");
  }
  EXPECT_TRUE(hub_->process().running());
  // The connection made before the renewals is served on.
  const std::uintmax_t before = size_of(mjpeg);
  EXPECT_TRUE(eventually([&] { return size_of(mjpeg) > before; }, 3s));
}

TEST_F(HubOverTls, AKeyOthersCanReadIsWarnedOf) {
  ASSERT_EQ(::chmod(served_.key.c_str(), 0644), 0);
  start();
  EXPECT_TRUE(eventually(
      [&] {
        return hub_->process().errors().find(served_.key +
                                             " may be read or changed by other users, who could "
                                             "learn the private key; chmod 600 " +
                                             served_.key) != std::string::npos;
      },
      5s))
      << hub_->process().errors();
  EXPECT_EQ(served_subject(), "CN = hub-1");
}

// A connection that never begins its handshake holds a client slot (as one that never sends its
// request head does) until the head's time limit, 10 s, and holds up nobody meanwhile.
TEST_F(HubOverTls, AStalledHandshakeHoldsUpNobodyAndItsSlotNoLongerThanTheHeadsLimit) {
  start({"--max-clients", "3"});
  auto answered = [&] {
    return curl({"--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}", url("/")}).out ==
           "200";
  };
  std::vector<std::unique_ptr<TcpClient>> stalled;
  stalled.push_back(std::make_unique<TcpClient>(hub_->http_port()));
  stalled.push_back(std::make_unique<TcpClient>(hub_->http_port()));
  // One that begins a TLS record and goes no further.
  ASSERT_TRUE(stalled.back()->send(std::string("\x16\x03\x01\x02\x00", 5)));
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(answered()) << "the one slot left serves";
  // The last slot taken too: a client is now turned away, so the stalled ones do hold theirs.
  // The client answered just now may hold its slot a moment past its answer, until the hub sees
  // it close; a stalled one that came meanwhile was refused, closed at once, and comes again.
  // Within the stalled ones' 10 s, however slowly a sanitized hub makes a handshake.
  stalled.push_back(std::make_unique<TcpClient>(hub_->http_port()));
  ASSERT_TRUE(eventually(
      [&] {
        if (!stalled.back()->receive(0ms))
          stalled.back() = std::make_unique<TcpClient>(hub_->http_port());
        return !answered();
      },
      6s));
  for (auto& client : stalled) {
    bool closed = false;
    client->receive_all(15s, &closed);
    EXPECT_TRUE(closed) << "the hub closes a stalled handshake";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - since, 15s);
  EXPECT_TRUE(eventually(answered, 3s));
}

}  // namespace
