// What the web server answers each request, decided without sockets (routes.h): the method, the
// Host, the password and its delays on a given clock, /live's Origin, and what each route gives
// (an answer, or which hand-over); what a live page may ask over /live and how often. The real hub
// over loopback is hub_http_test.cc.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/access/credentials.h"
#include "hub/access/login_delays.h"
#include "hub/events/event_store.h"
#include "hub/motion/areas_text.h"
#include "hub/motion/drawn_areas.h"
#include "hub/web/live_request.h"
#include "hub/web/routes.h"
#include "hub/web/web_request.h"
#include "support/temp_folder.h"

namespace {

namespace http = boost::beast::http;

// Cameras by name, each with its newest frame (null: none completed yet); the first is the one
// the aliases (/stream.mjpg) name.
class FakeState : public hub::RouteState {
 public:
  // The map is walked in key order and copied into another sorted map, so the order a test lists
  // its cameras in has no effect on which one comes first. A camera given as false is still
  // entered, with a null frame, which keeps "there but no frame yet" apart from "not there".
  explicit FakeState(std::map<std::string, bool> cameras) {
    for (const auto& [name, has_frame] : cameras) {
      auto frame = std::make_shared<hub::CameraFrame>();
      frame->camera_id = name;
      frames_[name] = has_frame ? std::make_shared<hub::EncodedFrame>(frame) : nullptr;
    }
  }
  std::string cameras_body() const override { return "CAMERAS"; }
  std::string metrics_body() const override { return "METRICS"; }
  // An empty request stands for an alias path and gets the smallest name in the map; with no
  // cameras it gets an empty string. A name that is not in the map also gets an empty string, so
  // an empty result means there is no camera to serve.
  std::string camera_for(const std::string& requested) const override {
    if (requested.empty()) return frames_.empty() ? std::string() : frames_.begin()->first;
    return frames_.count(requested) ? requested : std::string();
  }
  // Null comes back both for an unknown camera and for one without a frame. A caller that must
  // tell the two apart asks camera_for first: the tests below expect 404 for gate, which is
  // unknown, and 503 for zone, which has no frame.
  std::shared_ptr<hub::EncodedFrame> latest(const std::string& camera) const override {
    const auto found = frames_.find(camera);
    return found == frames_.end() ? nullptr : found->second;
  }

 private:
  // Sorted by name, which is what makes begin() a fixed choice for the aliases: yard comes before
  // zone.
  std::map<std::string, std::shared_ptr<hub::EncodedFrame>> frames_;
};

using Fields = std::vector<std::pair<http::field, std::string>>;

// The version is Beast's number, 11 for HTTP/1.1 and 10 for HTTP/1.0. Fields are inserted, not
// set, so a name given twice stays in the request as two fields; the cases with two Host headers
// depend on that.
hub::HttpRequest request_of(http::verb method, const std::string& target, Fields fields,
                            unsigned version = 11) {
  hub::HttpRequest request{method, target, version};
  for (const auto& [name, value] : fields) request.insert(name, value);
  return request;
}

const Fields kHost{{http::field::host, "127.0.0.1:8080"}};

// Puts the good Host before the given fields. A test that needs a foreign or missing Host builds
// its own list instead, since a second Host added here would not replace the first.
Fields with_host(Fields more) {
  Fields fields = kHost;
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// The names stand in the order of the alternatives of hub::Reply, because index() picks them. An
// alternative added to or moved within that variant needs the same change here; one past the ninth
// would read beyond the array.
const char* kind_of(const hub::Reply& reply) {
  constexpr const char* kNames[] = {"served", "mjpeg", "live",     "download", "snapshot",
                                    "events", "whep",  "whep end", "areas"};
  return kNames[reply.index()];
}

// Gives the first field whose name matches exactly, case included. Nullopt means the field is
// absent, which lets a test tell a missing header from one with an empty value.
std::optional<std::string> field(const hub::WebAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.fields)
    if (key == name) return value;
  return std::nullopt;
}

// Calls hub::decide directly with made-up settings, cameras and clocks. GoogleTest builds a new
// fixture for each test, so a change one test makes to settings does not reach the next. Several
// settings are plain pointers to a test's local objects, which therefore have to live as long as
// the test still asks for decisions.
class Routes : public ::testing::Test {
 protected:
  Routes() { settings.host_names = {"cams"}; }

  // The steady time is a fixed point plus `at`, not the real clock, so requests with `at` 0 and 1
  // are exactly one second apart however slowly the test runs. A peer of nullopt stands for a
  // client whose address can no longer be read.
  hub::Decision ask(const hub::HttpRequest& request,
                    std::optional<std::string> peer = std::string("10.0.0.1"),
                    std::chrono::seconds at = std::chrono::seconds(0)) {
    return hub::decide(request, peer, settings, state,
                       {std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + at,
                        hub::WallClock::now()});
  }
  hub::Decision get(const std::string& target, http::verb method = http::verb::get) {
    return ask(request_of(method, target, kHost));
  }
  // The answer sent whole, or a failure naming what came instead.
  static hub::Served served(const hub::Decision& decision) {
    // A hand-over is recorded as a failure but does not stop the test, so an empty Served is
    // returned instead of dereferencing null; the checks after it may then fail as well.
    const auto* answer = std::get_if<hub::Served>(&decision.reply);
    EXPECT_TRUE(answer) << "a hand-over: " << kind_of(decision.reply);
    return answer ? *answer : hub::Served{};
  }

  hub::HttpSettings settings;
  // One camera with a frame and one without, which covers both the served and the 503 side of the
  // snapshot routes. The aliases resolve to yard.
  FakeState state{{{"yard", true}, {"zone", false}}};
};

TEST_F(Routes, OnlyGetAndHeadAreServedAndTheMethodIsJudgedFirst) {
  // The rows use "/", a path that a GET gets with 200, so a 405 can come only from the method. The
  // last row pairs a refused method with a foreign Host: getting 405 and not 421 shows which of
  // the two is checked first.
  const struct {
    http::verb method;
    Fields fields;
    int status;
  } cases[] = {
      {http::verb::get, kHost, 200},
      {http::verb::head, kHost, 200},
      {http::verb::post, kHost, 405},
      {http::verb::put, kHost, 405},  // a PUT only to a camera's areas
      {http::verb::delete_, kHost, 405},
      {http::verb::options, kHost, 405},
      {http::verb::connect, kHost, 405},
      // Before the Host: a foreign name is not told more than the method.
      {http::verb::post, {{http::field::host, "evil.example"}}, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)));
    const hub::Served answer = served(ask(request_of(c.method, "/", c.fields)));
    EXPECT_EQ(answer.answer.status, c.status);
    // The remaining checks are about the refusal: its text, the Allow header naming what is
    // accepted, and the connection being closed after it.
    if (c.status != 405) continue;
    EXPECT_EQ(answer.answer.body, "Only GET and HEAD are served here.\n");
    EXPECT_EQ(field(answer.answer, "Allow"), "GET, HEAD");
    EXPECT_TRUE(answer.close);
  }
}

TEST_F(Routes, OneHostOfTheHubsIsNeededBeforeThePasswordIsAsked) {
  const hub::Credentials credentials{"ann", "pw"};
  // With a password set and none sent, a request whose Host is accepted ends in 401. That makes
  // 401 the sign that the Host check was passed, while 400 and 421 show that it stopped the
  // request before the password was asked.
  settings.credentials = &credentials;
  // Each entry of `hosts` becomes a Host header of its own: {} sends none and {""} sends one that
  // is empty. Two headers are refused even when they agree, and HTTP/1.0 may omit the header but
  // is still held to it when it sends one.
  const struct {
    std::vector<std::string> hosts;
    unsigned version;
    int status;
  } cases[] = {
      {{"127.0.0.1:8080"}, 11, 401},
      {{"cams:80"}, 11, 401},
      {{}, 10, 401},  // HTTP/1.0 may leave it out
      {{}, 11, 400},
      {{""}, 11, 400},
      {{"127.0.0.1", "127.0.0.1"}, 11, 400},
      {{"127.0.0.1", "evil.example"}, 11, 400},
      {{"evil.example"}, 11, 421},
      {{"evil.example"}, 10, 421},
  };
  for (const auto& c : cases) {
    Fields fields;
    for (const auto& host : c.hosts) fields.emplace_back(http::field::host, host);
    SCOPED_TRACE(testing::PrintToString(c.hosts) + " HTTP/" + std::to_string(c.version));
    const hub::Served answer = served(ask(request_of(http::verb::get, "/", fields, c.version)));
    EXPECT_EQ(answer.answer.status, c.status);
    // The rows answered 401 have proved their point. What follows concerns the refused Hosts,
    // which must close the connection and must not carry a password prompt.
    if (c.status == 401) continue;
    EXPECT_TRUE(answer.close);
    EXPECT_FALSE(field(answer.answer, "WWW-Authenticate"));
    EXPECT_EQ(answer.answer.body,
              c.status == 400 ? "A request needs one Host header, a host name or address.\n"
                              : "This hub answers to IP addresses, localhost and the names given "
                                "with --host-name; to reach it by this name, start it with "
                                "--host-name NAME.\n");
  }
}

TEST_F(Routes, LiveTakesOnlyAWebSocketUpgradeFromTheHubsOwnPage) {
  // The headers of a WebSocket handshake, without an Origin. Each case adds its own Origin, so the
  // Origin is the one thing that differs between the upgrades.
  const Fields upgrade{{http::field::connection, "Upgrade"},
                       {http::field::upgrade, "websocket"},
                       {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
                       {http::field::sec_websocket_version, "13"}};
  const auto with = [&](Fields more) {
    Fields fields = with_host(upgrade);
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
  };
  const struct {
    const char* what;
    Fields fields;
    int status;  // 0: handed over to a live client
  } cases[] = {
      {"not an upgrade", kHost, 400},
      {"no origin (not a browser)", with({}), 0},
      {"the hub's own page", with({{http::field::origin, "http://127.0.0.1:8080"}}), 0},
      {"through a TLS proxy", with({{http::field::origin, "https://127.0.0.1:8080"}}), 0},
      {"a name of the hub's", with({{http::field::origin, "http://cams"}}), 0},
      {"another site", with({{http::field::origin, "http://evil.example"}}), 403},
      {"another port", with({{http::field::origin, "http://127.0.0.1:9090"}}), 403},
      {"an opaque origin", with({{http::field::origin, "null"}}), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const hub::Decision decision = ask(request_of(http::verb::get, "/live", c.fields));
    // Status 0 marks a hand-over; there is no answer to look at, so only the kind of the reply is
    // checked.
    if (c.status == 0) {
      EXPECT_STREQ(kind_of(decision.reply), "live");
      continue;
    }
    const hub::Served answer = served(decision);
    EXPECT_EQ(answer.answer.status, c.status);
    EXPECT_TRUE(answer.close);
    EXPECT_EQ(answer.answer.body, c.status == 400
                                      ? "/live is a WebSocket.\n"
                                      : "/live serves the hub's own page only, and this upgrade "
                                        "comes from a page of another origin.\n");
  }
}

// WebRTC's sessions as the routes see them: they are only handed over to.
class NoSessions : public hub::WhepService {
 public:
  // The callback is dropped without being called. That is enough here because decide only has to
  // put the service's address into its reply; no test in this class of cases waits for an SDP
  // answer.
  void offer(const std::string&, const std::string&, std::string,
             std::function<void(hub::WebAnswer)>) override {}
  bool end(const std::string&, const std::string&) override { return false; }
  std::map<std::string, int> sessions() const override { return {}; }
};

// A WHEP offer is POSTed as SDP to a camera that is there, and handed over with its body; its
// session is DELETEd. Both pass the same door as every route (Host, password), and a page of
// another origin may neither start nor end one.
TEST_F(Routes, WhepOffersAndEndsAreHandedOverFromTheHubsOwnOriginOnly) {
  // Declared before settings points to it, and kept to the end of the test; its address is also
  // what the handed-over offer is compared with.
  NoSessions sessions;
  settings.whep = &sessions;
  const hub::Credentials credentials{"ann", "pw"};
  // A complete, acceptable offer: good Host, SDP type and the right user name and password. The
  // refused cases either add one bad thing to it or leave one good thing out, so that the status
  // can be traced to a single cause.
  const Fields sdp = with_host({{http::field::content_type, "application/sdp"},
                                {http::field::authorization, "Basic YW5uOnB3"}});
  // Both lists are taken by value, so `sdp` itself is unchanged and can be the base of several
  // rows.
  const auto plus = [](Fields fields, Fields more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
  };
  // The row with a foreign Host also lacks the password and still gets 421, so the Host is judged
  // first. The row from another site has the right password and gets 403: a browser may send
  // stored credentials along, and they do not make up for a foreign Origin. `allow` is set for the
  // 405 rows, where it depends on the path.
  const struct {
    const char* what;
    http::verb method;
    std::string target;
    Fields fields;
    int status;  // 0: handed over
    const char* allow;
  } cases[] = {
      {"an offer", http::verb::post, "/camera/yard/whep", sdp, 0, nullptr},
      {"an offer from the hub's own page", http::verb::post, "/camera/yard/whep",
       plus(sdp, {{http::field::origin, "http://127.0.0.1:8080"}}), 0, nullptr},
      {"SDP with its charset", http::verb::post, "/camera/yard/whep",
       with_host({{http::field::content_type, "Application/SDP; charset=utf-8"},
                  {http::field::authorization, "Basic YW5uOnB3"}}),
       0, nullptr},
      {"an offer from another site", http::verb::post, "/camera/yard/whep",
       plus(sdp, {{http::field::origin, "http://evil.example"}}), 403, nullptr},
      {"not SDP", http::verb::post, "/camera/yard/whep",
       with_host({{http::field::content_type, "text/plain"},
                  {http::field::authorization, "Basic YW5uOnB3"}}),
       415, nullptr},
      {"no password", http::verb::post, "/camera/yard/whep",
       with_host({{http::field::content_type, "application/sdp"}}), 401, nullptr},
      {"a foreign Host",
       http::verb::post,
       "/camera/yard/whep",
       {{http::field::host, "evil.example"}, {http::field::content_type, "application/sdp"}},
       421,
       nullptr},
      {"a camera that is not there", http::verb::post, "/camera/gone/whep", sdp, 404, nullptr},
      {"a GET of the offer's path", http::verb::get, "/camera/yard/whep", sdp, 405, "POST"},
      {"a POST elsewhere", http::verb::post, "/cameras.json", sdp, 405, "GET, HEAD"},
      {"an end", http::verb::delete_, "/camera/yard/whep/0123abcd", sdp, 0, nullptr},
      {"an end from another site", http::verb::delete_, "/camera/yard/whep/0123abcd",
       plus(sdp, {{http::field::origin, "http://evil.example"}}), 403, nullptr},
      {"a POST to a session", http::verb::post, "/camera/yard/whep/0123abcd", sdp, 405, "DELETE"},
  };
  settings.credentials = &credentials;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Calls decide itself because ask() has no parameter for a body, and the text of the offer has
    // to be followed into the hand-over.
    const hub::Decision decision =
        hub::decide(request_of(c.method, c.target, c.fields), std::nullopt, settings, state,
                    {std::chrono::steady_clock::now(), hub::WallClock::now()}, "v=0 offer");
    if (c.status != 0) {
      const hub::Served answer = served(decision);
      EXPECT_EQ(answer.answer.status, c.status) << answer.answer.body;
      // Compared as optionals, so a refusal other than 405 must have no Allow header at all; an
      // empty one would fail.
      EXPECT_EQ(field(answer.answer, "Allow"),
                c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
      continue;
    }
    if (const auto* offer = std::get_if<hub::WhepJob>(&decision.reply)) {
      EXPECT_EQ(offer->sessions, &sessions);
      EXPECT_EQ(offer->camera, "yard");
      // The path of the offer without a session. The DELETE rows above use this same path followed
      // by a slash and the session's id.
      EXPECT_EQ(offer->location_base, "/camera/yard/whep");
      EXPECT_EQ(offer->offer, "v=0 offer");
    } else if (const auto* end = std::get_if<hub::WhepEnd>(&decision.reply)) {
      EXPECT_EQ(end->camera, "yard");
      EXPECT_EQ(end->session, "0123abcd");
    } else {
      // Reached when the reply is neither an offer nor an end. Without this branch a row expecting
      // a hand-over would pass on the wrong kind of reply.
      ADD_FAILURE() << "not handed over: " << kind_of(decision.reply);
    }
  }
  // A hub without WebRTC says so.
  settings.whep = nullptr;
  // The same good offer as before, with the password still required, so the 404 is due to the
  // missing service and not to the request.
  const hub::Served none = served(
      hub::decide(request_of(http::verb::post, "/camera/yard/whep", sdp), std::nullopt, settings,
                  state, {std::chrono::steady_clock::now(), hub::WallClock::now()}, "v=0"));
  EXPECT_EQ(none.answer.status, 404);
}

// One address's requests in order on the login delays' clock: a browser's first request is no
// guess, the third wrong guess shuts the address out for a second, during which even the right
// password is refused unchecked; a client that is gone (no address) counts for nothing.
TEST_F(Routes, WrongPasswordsAreAnswered401ThenShutOutWith429) {
  const hub::Credentials credentials{"ann", "pw"};
  // Keeps its counts from one step to the next, so the steps form one sequence: moving, adding or
  // removing one changes what the later ones should get.
  hub::LoginDelays delays;
  settings.credentials = &credentials;
  settings.login_delays = &delays;
  const std::string right = "Basic YW5uOnB3";  // ann:pw
  const std::string wrong = "Basic YW5uOnB4";  // ann:px
  const struct {
    std::optional<std::string> authorization;
    std::optional<std::string> peer;
    int at;  // seconds
    int status;
    std::optional<std::string> retry_after;
  } steps[] = {
      {std::nullopt, "10.0.0.1", 0, 401, std::nullopt},
      {std::nullopt, "10.0.0.1", 0, 401, std::nullopt},
      {std::nullopt, "10.0.0.1", 0, 401, std::nullopt},
      {wrong, std::nullopt, 0, 401, std::nullopt},
      {wrong, std::nullopt, 0, 401, std::nullopt},
      {wrong, std::nullopt, 0, 401, std::nullopt},
      {wrong, "10.0.0.1", 0, 401, std::nullopt},
      {wrong, "10.0.0.1", 0, 401, std::nullopt},
      {wrong, "10.0.0.1", 0, 401, "1"},
      {right, "10.0.0.1", 0, 429, "1"},
      {wrong, "10.0.0.1", 0, 429, "1"},
      {right, "10.0.0.2", 0, 200, std::nullopt},  // another address is not shut out
      {right, "10.0.0.1", 1, 200, std::nullopt},
  };
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++step));
    Fields fields = kHost;
    if (s.authorization) fields.emplace_back(http::field::authorization, *s.authorization);
    // The step's own second goes to the login delays through ask(), so the shut-out ends without
    // the test having to sleep.
    const hub::Decision decision =
        ask(request_of(http::verb::get, "/", fields), s.peer, std::chrono::seconds(s.at));
    const hub::Served answer = served(decision);
    EXPECT_EQ(answer.answer.status, s.status);
    EXPECT_EQ(field(answer.answer, "Retry-After"), s.retry_after);
    // `proven` is set only when a right password was actually checked. The right password sent
    // during the shut-out gets 429 and leaves it false.
    EXPECT_EQ(decision.proven, s.status == 200);
    if (s.status == 200) continue;
    // Only a guess closes its connection: a browser's first request stays open for the next.
    EXPECT_EQ(answer.close, s.authorization.has_value());
    // The prompt belongs to 401 alone. A 429 goes without it, so a browser is not told to ask for
    // a password that would be refused anyway.
    EXPECT_EQ(
        field(answer.answer, "WWW-Authenticate"),
        s.status == 401 ? std::optional<std::string>("Basic realm=\"frame-hub\"") : std::nullopt);
    EXPECT_EQ(answer.answer.body,
              s.status == 401 ? "This hub asks for a user name and password.\n"
                              : "Too many wrong user names or passwords from this address: try "
                                "again in 1 s.\n");
  }
  // The login delays stay set while the password is taken away. Being let in without a password
  // must not count as having proved one.
  settings.credentials = nullptr;
  EXPECT_FALSE(get("/").proven) << "no password asked, none proven";
}

TEST_F(Routes, PathsOutsideTheTableAreNotFound) {
  // /events/0/clip.mp4 differs from the valid /events/3/clip.mp4 only in its number, so 0 is not
  // accepted as an event. The list also has near misses of real routes, such as a camera without a
  // resource, and targets that do not begin with a slash.
  for (const char* target :
       {"/page.html", "/camera/yard", "/camera/yard/", "/camera/../metrics", "/events/0/clip.mp4",
        "/events/1/other.jpg", "/recordings/x.mp4", "/../etc/passwd", "*", ""}) {
    SCOPED_TRACE(target);
    const hub::Served answer = served(get(target));
    EXPECT_EQ(answer.answer.status, 404);
    // The fixed text matters: a known route whose feature is off also answers 404, but with a
    // sentence of its own, as in EachRouteAnswersOrHandsOver.
    EXPECT_EQ(answer.answer.body, "Not found.\n");
    EXPECT_FALSE(answer.close);
  }
}

TEST_F(Routes, EachRouteAnswersOrHandsOver) {
  // Run with no events, recorder, password or WebRTC set. The feature routes then answer 404 with
  // their reason, while a recording's file path is handed over as a download without any such
  // check. `status`, `type` and `body` are read for "served" rows only.
  const struct {
    http::verb method;
    const char* target;
    const char* kind;
    int status;  // of a "served"
    const char* type;
    const char* body;  // null: not compared
  } cases[] = {
      {http::verb::get, "/", "served", 200, "text/html; charset=utf-8", nullptr},
      {http::verb::get, "/cameras.json", "served", 200, "application/json", "CAMERAS"},
      {http::verb::get, "/metrics", "served", 200, "text/plain; version=0.0.4; charset=utf-8",
       "METRICS"},
      {http::verb::get, "/stream.mjpg", "mjpeg", 0, nullptr, nullptr},
      {http::verb::get, "/camera/yard/stream.mjpg", "mjpeg", 0, nullptr, nullptr},
      {http::verb::get, "/camera/gate/stream.mjpg", "served", 404, "text/plain",
       "No camera gate.\n"},
      {http::verb::get, "/snapshot.png", "snapshot", 0, nullptr, nullptr},
      {http::verb::get, "/camera/yard/snapshot.jpg", "snapshot", 0, nullptr, nullptr},
      {http::verb::get, "/camera/gate/snapshot.jpg", "served", 404, "text/plain",
       "No camera gate.\n"},
      {http::verb::get, "/camera/zone/snapshot.png", "served", 503, "text/plain",
       "Camera zone has not completed a frame yet.\n"},
      {http::verb::get, "/events.json", "served", 404, "text/plain",
       "This hub keeps no motion events.\n"},
      {http::verb::get, "/events/3/clip.mp4", "served", 404, "text/plain",
       "This hub keeps no motion events.\n"},
      {http::verb::get, "/camera/yard/recordings.json", "served", 404, "text/plain",
       "This hub does not record (frame-hub --record DIR records).\n"},
      {http::verb::get, "/camera/yard/clip.mp4?from=2027-01-04T10:00:00Z&to=2027-01-04T10:01:00Z",
       "served", 404, "text/plain", "This hub does not record (frame-hub --record DIR records).\n"},
      {http::verb::get, "/camera/yard/timelapse.mp4", "served", 404, "text/plain",
       "This hub does not record (frame-hub --record DIR records).\n"},
      {http::verb::get, "/recordings/yard/2027-01-04/10-00-00.mp4", "download", 0, nullptr,
       nullptr},
      // The page's icon, and the one a browser asks for of itself: no 404 with every page.
      {http::verb::get, "/favicon.svg", "served", 200, "image/svg+xml", nullptr},
      {http::verb::get, "/favicon.ico", "served", 200, "image/svg+xml", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const hub::Decision decision = get(c.target, c.method);
    EXPECT_STREQ(kind_of(decision.reply), c.kind);
    // Holds for both the alias and the named path: /stream.mjpg has to arrive with the camera
    // already resolved to yard, not with an empty name.
    if (const auto* mjpeg = std::get_if<hub::MjpegStream>(&decision.reply)) {
      EXPECT_EQ(mjpeg->camera, "yard");
    }
    if (const auto* snapshot = std::get_if<hub::SnapshotJob>(&decision.reply)) {
      // Shared pointers compare by address, so this asks for the very object the state holds, not
      // an equal copy. Handing over the pointer fixes which frame is encoded, even if a newer one
      // completes meanwhile.
      EXPECT_EQ(snapshot->frame, state.latest("yard"));
      // The expected form is worked out from the target's extension, so .png and .jpg rows share
      // one check.
      EXPECT_EQ(snapshot->form, std::string(c.target).find(".png") != std::string::npos
                                    ? hub::EncodedFrame::Form::kPng
                                    : hub::EncodedFrame::Form::kJpeg);
    }
    // The rest concerns complete answers; a hand-over has been checked by its kind and, for
    // streams and snapshots, by its content above.
    const auto* answer = std::get_if<hub::Served>(&decision.reply);
    if (!answer) continue;
    EXPECT_EQ(answer->answer.status, c.status);
    EXPECT_EQ(answer->answer.content_type, c.type);
    if (c.body) {
      EXPECT_EQ(answer->answer.body, c.body);
    }
    EXPECT_FALSE(answer->close);
    EXPECT_FALSE(answer->unbounded);
  }
}

TEST_F(Routes, AStreamsHeadIsUnboundedAndClosesAndNoCameraIs503ForTheAliases) {
  // A GET of this path is handed over as a stream. A HEAD has no body to stream, so it is answered
  // at once with the stream's type, marked as having no known length, and the connection closes
  // after it.
  const hub::Served head = served(get("/camera/yard/stream.mjpg", http::verb::head));
  EXPECT_EQ(head.answer.status, 200);
  EXPECT_EQ(head.answer.content_type, "multipart/x-mixed-replace;boundary=frame");
  EXPECT_TRUE(head.unbounded);
  EXPECT_TRUE(head.close);

  // No cameras at all, so camera_for("") gives an empty string. The answer is 503 and not 404: the
  // path is right and will work once a camera has sent a frame.
  FakeState none{{}};
  for (const char* target : {"/stream.mjpg", "/snapshot.jpg", "/snapshot.png"}) {
    SCOPED_TRACE(target);
    // ask() is tied to the fixture's own state, which has cameras, so decide is called here with
    // the empty one.
    const hub::Decision decision =
        hub::decide(request_of(http::verb::get, target, kHost), std::string("10.0.0.1"), settings,
                    none, {std::chrono::steady_clock::now(), hub::WallClock::now()});
    const hub::Served answer = served(decision);
    EXPECT_EQ(answer.answer.status, 503);
    EXPECT_EQ(answer.answer.body, "No camera has sent a frame yet.\n");
  }
}

TEST_F(Routes, EventsAreAskedOfTheirDatabaseOnThePool) {
  hub::EventStore store("");
  settings.events = &store;
  // decide only reads the query into a job. The database is not asked until events_answer runs the
  // job, which the test does itself in place of the pool.
  const hub::Decision list = get("/events.json?camera=yard&limit=5");
  ASSERT_STREQ(kind_of(list.reply), "events");
  const auto& job = std::get<hub::EventsJob>(list.reply);
  EXPECT_EQ(job.store, &store);
  EXPECT_EQ(job.query.camera, "yard");
  EXPECT_EQ(job.query.limit, 5);
  const hub::Served listed = hub::events_answer(job);
  EXPECT_EQ(listed.answer.status, 200);
  EXPECT_EQ(listed.answer.content_type, "application/json");
  // No matching events is a 200 with an empty list, not a 404; the page can read it like any other
  // list.
  EXPECT_EQ(listed.answer.body, "{\"events\":[]}");

  // Both paths are well formed, so decide hands them over and the 404 comes from the lookup. Its
  // text names the number and which of the two files was wanted.
  const struct {
    const char* target;
    const char* body;
  } missing[] = {{"/events/3/clip.mp4", "No event 3 with a clip.\n"},
                 {"/events/12/thumbnail.jpg", "No event 12 with a thumbnail.\n"}};
  for (const auto& c : missing) {
    SCOPED_TRACE(c.target);
    const hub::Decision decision = get(c.target);
    ASSERT_STREQ(kind_of(decision.reply), "events");
    const hub::Served answer = hub::events_answer(std::get<hub::EventsJob>(decision.reply));
    EXPECT_EQ(answer.answer.status, 404);
    EXPECT_EQ(answer.answer.body, c.body);
  }

  // A limit that is not a number is found while the query is read, so the 400 comes straight from
  // decide and no job is made. The connection stays open.
  const hub::Served malformed = served(get("/events.json?limit=x"));
  EXPECT_EQ(malformed.answer.status, 400);
  EXPECT_FALSE(malformed.close);
}

// The areas the page sends, checked as strictly as the configuration file's.
TEST(AreasJson, GoodBodiesAreReadAndBadOnesRefusedSayingWhy) {
  // Builds 65 points, [0,1] to [64,1], one more than the 64 allowed. Each lies inside the 160 by
  // 120 picture, so the count is the only thing wrong with the polygon.
  std::string many_points = "[";
  for (int i = 0; i < 65; ++i) many_points += (i ? ",[" : "[") + std::to_string(i) + ",1]";
  many_points += "]";
  // Builds 33 masks, one past the limit of 32. Each is a valid triangle, so nothing but their
  // number can be refused.
  std::string many_masks = "{\"masks\":[";
  for (int i = 0; i < 33; ++i) many_masks += (i ? "," : "") + std::string("[[0,0],[9,0],[9,9]]");
  many_masks += "]}";
  // `refusal` is a piece of the expected message, not the whole of it, so the wording around it
  // may change. The bounds include the far edges: the point [160,120] is taken, while x 161 and y
  // 121 are refused.
  const struct {
    std::string body;
    const char* refusal;  // null: taken
  } cases[] = {
      {"{}", nullptr},
      {"{\"masks\":[[[0,0],[160,0],[160,120]]],\"zones\":{\"door\":[[1,1],[9,1],[9,9]]},"
       "\"zones-only\":true}",
       nullptr},
      {"{\"zones\":{\"a\":[[0,0],[1,0],[1,1]],\"b.c-d_e\":[[0,0],[1,0],[1,1]]}}", nullptr},
      {"", "expected one JSON object"},
      {"[]", "expected one JSON object"},
      {"masks: []", "expected one JSON object"},  // YAML, not JSON
      {"{\"masks\":[[[0,0],[1,0]]]}", "3 to 64 points"},
      {"{\"masks\":[" + many_points + "]}", "3 to 64 points"},
      {many_masks, "at most 32 polygons"},
      {"{\"masks\":[[[0,0],[161,0],[1,1]]]}", "outside the picture"},
      {"{\"masks\":[[[0,0],[1,-1],[1,1]]]}", "outside the picture"},
      {"{\"masks\":[[[0,0],[1,0],[1,121]]]}", "outside the picture"},
      {"{\"masks\":[[[0,0],[1.5,0],[1,1]]]}", "whole numbers"},
      {"{\"masks\":[[[0,0],[1,0,3],[1,1]]]}", "whole numbers"},
      {"{\"zones\":{\"a b\":[[0,0],[1,0],[1,1]]}}", "not a zone's name"},
      {"{\"zones\":{\"\":[[0,0],[1,0],[1,1]]}}", "not a zone's name"},
      {"{\"zones\":{\"a\":[[0,0],[1,0],[1,1]],\"a\":[[0,0],[2,0],[1,1]]}}", "two zones are named"},
      {"{\"zones\":[[[0,0],[1,0],[1,1]]]}", "each a name and its polygon"},
      {"{\"zones-only\":true}", "needs zones"},
      {"{\"zones-only\":1}", "true or false"},
      {"{\"mask\":[]}", "unknown key"},
      {"{\"masks\":[],\"masks\":[]}", "given twice"},
      {"{\"masks\":[", "not JSON"},
      // A parser that recursed for each bracket would run out of stack.
      {"{\"masks\":" + std::string(60000, '['), "nested too deeply"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one of the bodies is 60000 brackets long.
    SCOPED_TRACE(c.body.substr(0, 80));
    try {
      const hub::MotionAreas areas = hub::parse_areas_json(c.body);
      // Reached only when the body was taken, so a row that expects a refusal fails here. An
      // exception of a type other than AreasError is not caught below and fails the test too.
      EXPECT_EQ(c.refusal, nullptr) << "taken";
      // What the page reads back is what it sent.
      EXPECT_EQ(hub::parse_areas_json(hub::areas_json(areas)), areas);
    } catch (const hub::AreasError& e) {
      // An assertion that ends the test, because the next line would otherwise search for a null
      // string.
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
  const hub::MotionAreas areas = hub::parse_areas_json(
      "{\"masks\":[[[0,0],[40,0],[40,30]]],\"zones\":{\"door\":[[1,2],[9,2],[9,9]]}}");
  // The address is a number with its first part in the highest byte: 0x0a000005 is 0a.00.00.05,
  // written 10.0.0.5. zones-only is written out as false although the JSON did not mention it.
  EXPECT_EQ(hub::areas_yaml(0x0a000005, areas),
            "cameras:\n  10.0.0.5:\n    masks:\n      - [[0, 0], [40, 0], [40, 30]]\n"
            "    zones:\n      door: [[1, 2], [9, 2], [9, 9]]\n    zones-only: false\n");
}

// /camera/ID/areas over a book and a file of the test's own.
class AreasRoute : public Routes {
 protected:
  // Runs after the members are built, so `drawn` has already read its still missing file over an
  // empty book. The configuration comes in afterwards through replace(), as it does when a
  // configuration is read again. The one mask given here is what later tests look for to see that
  // nothing was changed.
  AreasRoute() {
    hub::CameraTable table;
    table.by_address[kDoor].name = "door";
    table.by_address[kDoor].areas.masks = {{{0, 0}, {5, 0}, {5, 5}}};  // the file's
    book.replace(table);
    settings.areas = &drawn;
  }
  // The good Host is added here, so the tests give only the type and, where it matters, the
  // Origin. No credentials are passed; a test that sets a password gets 401.
  hub::Decision put(const std::string& target, const std::string& body, Fields fields) {
    return hub::decide(request_of(http::verb::put, target, with_host(fields)), "10.0.0.1", settings,
                       state, {}, body);
  }

  static constexpr std::uint32_t kDoor = 0x0a000005;  // 10.0.0.5
  // The order of these three members matters: `drawn` takes a path inside `folder` and a reference
  // to `book` when it is built, so both must be declared before it. They are also destroyed after
  // it.
  testing_support::TempFolder folder{"areas-route"};
  hub::CameraBook book;
  hub::DrawnAreas drawn{folder.file("areas.json"), book};
};

TEST_F(AreasRoute, APutOfJsonFromThePagesOriginIsKeptAppliedAndFoundAgain) {
  const std::string body = "{\"zones\":{\"step\":[[10,10],[50,10],[50,40]]}}";
  // The charset parameter is there to show that the type is compared without its parameters.
  const Fields json{{http::field::content_type, "application/json; charset=utf-8"}};
  const hub::Decision decision = put("/camera/door/areas", body, json);
  ASSERT_STREQ(kind_of(decision.reply), "areas");
  // The decision is only a job; areas_answer carries it out, and the checks of the book and the
  // file come after it for that reason.
  const hub::Served kept = hub::areas_answer(std::get<hub::AreasJob>(decision.reply));
  EXPECT_EQ(kept.answer.status, 200) << kept.answer.body;
  // The page's set replaces the file's whole: its mask is gone.
  EXPECT_EQ(book.at(kDoor).areas, hub::parse_areas_json(body));
  // Replacing the areas must leave the rest of the camera's entry alone: it still has its name and
  // can be found by it.
  EXPECT_EQ(book.of("door").name, "door");
  // A camera can be asked for by its name or by its address, and both must lead to the same areas.
  for (const char* target : {"/camera/door/areas", "/camera/10.0.0.5/areas"}) {
    const hub::Served got = served(get(target));
    EXPECT_EQ(got.answer.status, 200);
    EXPECT_EQ(got.answer.content_type, "application/json");
    EXPECT_EQ(hub::parse_areas_json(got.answer.body), hub::parse_areas_json(body));
  }
  const hub::Served yaml = served(get("/camera/door/areas.yml"));
  EXPECT_NE(yaml.answer.body.find("    zones:\n      step: [[10, 10], [50, 10], [50, 40]]\n"),
            std::string::npos)
      << yaml.answer.body;
  // A hub started again reads them from the file, over a table that knows nothing of them.
  hub::CameraBook again;
  // The book given here is empty, so whatever areas it then has for this camera can only have come
  // from the saved file, read in the constructor.
  hub::DrawnAreas reread(folder.file("areas.json"), again);
  EXPECT_EQ(again.at(kDoor).areas, hub::parse_areas_json(body));
  // And keeps them over a configuration read again.
  again.replace({});
  // replace({}) clears the configuration's table. The drawn areas outlast it because they are laid
  // over the new table as well.
  EXPECT_EQ(again.at(kDoor).areas, hub::parse_areas_json(body));
}

TEST_F(AreasRoute, AForeignPageAFormOrABadBodyChangesNothing) {
  // A valid body with no masks. If one of the refused requests were applied, the camera's single
  // mask would disappear, which the count after the loop would show.
  const std::string good = "{\"masks\":[]}";
  // Each row is wrong in one respect. The oversized body is nothing but spaces, which would be bad
  // JSON if it were read: 413 instead of 400 shows that the size is judged first.
  // application/jsonx guards against a type check that compares only the beginning.
  const struct {
    const char* what;
    std::string target;
    std::string body;
    Fields fields;
    int status;
  } cases[] = {
      {"a foreign origin",
       "/camera/door/areas",
       good,
       {{http::field::content_type, "application/json"},
        {http::field::origin, "http://evil.example"}},
       403},
      {"a form",
       "/camera/door/areas",
       good,
       {{http::field::content_type, "application/x-www-form-urlencoded"}},
       415},
      {"text", "/camera/door/areas", good, {{http::field::content_type, "text/plain"}}, 415},
      {"no type", "/camera/door/areas", good, {}, 415},
      {"a type that only starts so",
       "/camera/door/areas",
       good,
       {{http::field::content_type, "application/jsonx"}},
       415},
      {"bad areas",
       "/camera/door/areas",
       "{\"masks\":[[[0,0]]]}",
       {{http::field::content_type, "application/json"}},
       400},
      {"too large",
       "/camera/door/areas",
       std::string(hub::kBodyLimit + 1, ' '),
       {{http::field::content_type, "application/json"}},
       413},
      {"an unknown camera",
       "/camera/10.0.0.9/areas",
       good,
       {{http::field::content_type, "application/json"}},
       404},
      {"to the YAML",
       "/camera/door/areas.yml",
       good,
       {{http::field::content_type, "application/json"}},
       405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // served() fails on a hand-over, so every row must be turned down by decide itself, before
    // there is a job that could change anything.
    const hub::Served answer = served(put(c.target, c.body, c.fields));
    EXPECT_EQ(answer.answer.status, c.status) << answer.answer.body;
  }
  // Still the mask from the fixture's constructor; the next check adds that nothing was saved to
  // the file either.
  EXPECT_EQ(book.at(kDoor).areas.masks.size(), 1u);
  EXPECT_TRUE(testing_support::file_bytes(folder.file("areas.json")).empty());
  // The page's own origin, by the Host it was loaded from.
  const hub::Decision own = put("/camera/door/areas", good,
                                {{http::field::content_type, "application/json"},
                                 {http::field::origin, "http://127.0.0.1:8080"}});
  // The counterpart of the foreign origin above: the same body and type, now from the page's own
  // origin, get through. So the 403 was due to the origin and not to an Origin header being
  // present.
  EXPECT_STREQ(kind_of(own.reply), "areas");
}

// A file that does not read as the hub writes it is left out, not half used: the camera keeps
// the configuration's areas, and the next save writes the file whole again.
TEST_F(AreasRoute, AFileThatCannotBeReadLeavesTheConfigurationsAreas) {
  // Three ways to be broken: a polygon of two points where three are needed, a key that is not an
  // address, and JSON that is cut off. The file is overwritten at the start of each round, so the
  // areas saved in the previous one do not carry over.
  for (const std::string broken :
       {"{\"10.0.0.5\": {\"masks\": [[[0,0],[9,0]]]}}", "{\"door\": {}}", "{\"10.0.0.5\": ["}) {
    SCOPED_TRACE(broken);
    testing_support::write_bytes(folder.file("areas.json"), broken);
    // A copy of the configured table, so each round starts with the file's mask in place and
    // leaves the fixture's book untouched.
    hub::CameraBook again(*book.table());
    hub::DrawnAreas reread(folder.file("areas.json"), again);
    EXPECT_EQ(again.at(kDoor).areas.masks, (std::vector<hub::Polygon>{{{0, 0}, {5, 0}, {5, 5}}}));
    hub::MotionAreas saved;
    saved.masks = {{{1, 1}, {9, 1}, {9, 9}}};
    // One call does two things that are checked separately: it changes the book at once, and it
    // writes the file, which a third hub then reads.
    reread.put(kDoor, saved);
    EXPECT_EQ(again.at(kDoor).areas, saved);
    // Empty on purpose. Areas found in it after the next line must have been read from the file
    // just written.
    hub::CameraBook third;
    hub::DrawnAreas read_again(folder.file("areas.json"), third);
    EXPECT_EQ(third.at(kDoor).areas, saved);
  }
}

TEST_F(AreasRoute, ThePasswordIsAskedBeforeAnything) {
  const hub::Credentials credentials{"ann", "pw"};
  settings.credentials = &credentials;
  // The path, type and body are all acceptable and only the password is missing. Applied, "{}"
  // would leave the camera without masks, so the count below would drop from 1 to 0.
  const hub::Served answer =
      served(put("/camera/door/areas", "{}", {{http::field::content_type, "application/json"}}));
  EXPECT_EQ(answer.answer.status, 401);
  EXPECT_EQ(book.at(kDoor).areas.masks.size(), 1u);
}

TEST(RouteAnswers, SnapshotsBusyPoolsAndHowAnAnswerGoesOut) {
  // Not a real picture. snapshot_answer passes the bytes on as they are and takes the content type
  // from the form alone, as the JPEG check with the same bytes shows.
  const std::string png = "PNG";
  const hub::Served made = hub::snapshot_answer(&png, hub::EncodedFrame::Form::kPng);
  EXPECT_EQ(made.answer.status, 200);
  EXPECT_EQ(made.answer.content_type, "image/png");
  EXPECT_EQ(made.answer.body, "PNG");
  EXPECT_EQ(hub::snapshot_answer(&png, hub::EncodedFrame::Form::kJpeg).answer.content_type,
            "image/jpeg");
  // A null pointer means that no picture could be made. That is the hub's own failure, hence 500,
  // and the connection is closed after it.
  const hub::Served failed = hub::snapshot_answer(nullptr, hub::EncodedFrame::Form::kJpeg);
  EXPECT_EQ(failed.answer.status, 500);
  EXPECT_TRUE(failed.close);

  // A refused download closes its connection as every download does; a refused question not.
  for (const auto kind : {hub::HeavyWork::Kind::kDownload, hub::HeavyWork::Kind::kQuery}) {
    const hub::Served busy = hub::busy_answer(kind);
    EXPECT_EQ(busy.answer.status, 503);
    // Compared with the constant instead of a number, so the wait can be changed in one place
    // without touching this test.
    EXPECT_EQ(field(busy.answer, "Retry-After"),
              std::to_string(hub::HeavyWork::kRetryAfter.count()));
    EXPECT_EQ(busy.close, kind == hub::HeavyWork::Kind::kDownload);
  }

  // The two protocol versions have opposite defaults: HTTP/1.1 keeps the connection unless "close"
  // is sent, and HTTP/1.0 closes it unless "keep-alive" is. `head` follows the method and has no
  // influence on that.
  const struct {
    http::verb method;
    unsigned version;
    Fields fields;
    bool head, keep_alive;
  } deliveries[] = {
      {http::verb::get, 11, {}, false, true},
      {http::verb::head, 11, {}, true, true},
      {http::verb::get, 11, {{http::field::connection, "close"}}, false, false},
      {http::verb::get, 10, {}, false, false},
      {http::verb::head, 10, {{http::field::connection, "keep-alive"}}, true, true},
  };
  for (const auto& d : deliveries) {
    const hub::Delivery delivery = hub::delivery_of(request_of(d.method, "/", d.fields, d.version));
    EXPECT_EQ(delivery.head, d.head);
    EXPECT_EQ(delivery.keep_alive, d.keep_alive);
  }
}

TEST(WebRoute, TheTableOfPaths) {
  using Kind = hub::WebRoute::Kind;
  // A query is cut off before the path is matched. Percent signs are not decoded, so %2e%2e is no
  // valid camera name. A path that is not found gives an empty camera even where one could be read
  // from it. The last two rows test a session id's length: the prefix /camera/yard/whep/ is 18
  // characters and overwrites the first 18 of the string, leaving 64 letters, which pass, or 65,
  // which do not.
  const struct {
    std::string target;
    Kind kind;
    const char* camera;
  } cases[] = {
      {"/", Kind::kPage, ""},
      {"/?x=1", Kind::kPage, ""},
      {"/live", Kind::kLive, ""},
      {"/cameras.json", Kind::kCamerasJson, ""},
      {"/stream.mjpg", Kind::kMjpeg, ""},
      {"/snapshot.png", Kind::kSnapshotPng, ""},
      {"/snapshot.jpg?t=5", Kind::kSnapshotJpeg, ""},
      {"/camera/127.0.0.2/stream.mjpg", Kind::kMjpeg, "127.0.0.2"},
      {"/camera/yard/snapshot.png", Kind::kSnapshotPng, "yard"},
      {"/camera/yard_2-b/snapshot.jpg", Kind::kSnapshotJpeg, "yard_2-b"},
      {"/camera/../snapshot.png", Kind::kNotFound, ""},
      {"/camera/./snapshot.png", Kind::kNotFound, ""},
      {"/camera/%2e%2e/snapshot.png", Kind::kNotFound, ""},
      {"/camera/yard/../../etc/passwd", Kind::kNotFound, ""},
      {"/../etc/passwd", Kind::kNotFound, ""},
      {"/camera/yard", Kind::kNotFound, ""},
      {"/camera//stream.mjpg", Kind::kNotFound, ""},
      {"/camera/yard/stream.mjpg/", Kind::kNotFound, ""},
      {"/page.html", Kind::kNotFound, ""},
      {"/favicon.ico", Kind::kFavicon, ""},
      {"/favicon.svg?v=2", Kind::kFavicon, ""},
      {"/camera/yard/favicon.ico", Kind::kNotFound, ""},
      {"/camera/yard/areas", Kind::kAreas, "yard"},
      {"/camera/10.0.0.5/areas.yml", Kind::kAreasYaml, "10.0.0.5"},
      {"/camera/yard/areas/", Kind::kNotFound, ""},
      {"", Kind::kNotFound, ""},
      {"*", Kind::kNotFound, ""},
      {"/camera/yard/whep", Kind::kWhep, "yard"},
      {"/camera/yard/whep/0123abcd", Kind::kWhepSession, "yard"},
      {"/camera/yard/whep/", Kind::kNotFound, ""},
      {"/camera/yard/whep/0123ABCD", Kind::kNotFound, ""},
      {"/camera/yard/whep/../x", Kind::kNotFound, ""},
      {"/camera/yard/whep/0123abcd/x", Kind::kNotFound, ""},
      {std::string(64 + 18, 'a').replace(0, 18, "/camera/yard/whep/"), Kind::kWhepSession, "yard"},
      {std::string(65 + 18, 'a').replace(0, 18, "/camera/yard/whep/"), Kind::kNotFound, ""},
  };
  // route_of looks at the text alone and asks no state, so yard is accepted here without being a
  // camera of any hub.
  for (const auto& c : cases) {
    const auto route = hub::route_of(c.target);
    EXPECT_EQ(route.kind, c.kind) << c.target;
    EXPECT_EQ(route.camera_id, c.camera) << c.target;
  }
}

}  // namespace

namespace {

using hub::LiveForm;
using hub::LiveWatch;

// What a page asks for, as the hub reads it: the cameras it shows and their forms, or nothing at
// all when the message is not a request (and the client is closed).
TEST(LiveRequest, APageAsksForKnownCamerasInAFormAndAnythingElseIsRefused) {
  // Stands for the hub's list of cameras. A well-formed name that it does not know is refused like
  // a malformed one, and the whole message with it.
  const auto known = [](const std::string& id) { return id == "porch" || id == "127.0.0.2"; };
  const std::string longest_id(32, 'a');
  struct Case {
    std::string message;
    bool h264;  // whether the build has the encoders
    // Nullopt means the message is refused. An empty LiveWatch is a valid request to watch
    // nothing, which a page sends as "watch" alone, so the two must not be confused.
    std::optional<LiveWatch> read;
  };
  // The parser is strict to the byte: one space between entries, none at the end, and lower case
  // only. In the row with the NUL the length 16 is given explicitly, since "watch porch=raw" has
  // 15 characters and a plain literal would end before the zero. One bad entry refuses the whole
  // message; the good ones are not kept.
  const std::vector<Case> cases{
      {"watch", true, LiveWatch{}},
      {"watch porch=raw", true, LiveWatch{{"porch", LiveForm::kRaw}}},
      {"watch 127.0.0.2=h264 porch=raw", true,
       LiveWatch{{"127.0.0.2", LiveForm::kH264}, {"porch", LiveForm::kRaw}}},
      // H.264 where the build has no encoders.
      {"watch porch=h264", false, std::nullopt},
      {"watch porch=raw", false, LiveWatch{{"porch", LiveForm::kRaw}}},
      // A camera the hub does not know, or a name no camera can have.
      {"watch yard=raw", true, std::nullopt},
      {"watch " + longest_id + "=raw", true, std::nullopt},
      {"watch ..=raw", true, std::nullopt},
      // Twice the same camera, even in one form.
      {"watch porch=raw porch=raw", true, std::nullopt},
      {"watch porch=raw porch=h264", true, std::nullopt},
      // Not the form: spaces, case, forms and words the hub does not take.
      {"", true, std::nullopt},
      {"watch ", true, std::nullopt},
      {"watch  porch=raw", true, std::nullopt},
      {"watch porch=raw ", true, std::nullopt},
      {" watch porch=raw", true, std::nullopt},
      {"Watch porch=raw", true, std::nullopt},
      {"watchporch=raw", true, std::nullopt},
      {"watch porch", true, std::nullopt},
      {"watch porch=", true, std::nullopt},
      {"watch =raw", true, std::nullopt},
      {"watch porch=RAW", true, std::nullopt},
      {"watch porch=jpeg", true, std::nullopt},
      {"watch porch=raw=raw", true, std::nullopt},
      {"watch\tporch=raw", true, std::nullopt},
      {"watch porch=raw\n", true, std::nullopt},
      {std::string("watch porch=raw\0", 16), true, std::nullopt},
      {"{\"watch\":[\"porch\"]}", true, std::nullopt},
      {"unwatch porch=raw", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hub::parse_live_request(c.message, known, c.h264), c.read)
        << "\"" << c.message << "\"";
  }
}

TEST(LiveRequest, WhatAPageSendsIsReadBackAsItWasMeant) {
  // Listed out of order deliberately: the message comes out sorted by camera, so the same set of
  // cameras gives the same text however it was put together.
  const LiveWatch watch{{"b", LiveForm::kRaw}, {"a.1", LiveForm::kH264}, {"c-2", LiveForm::kRaw}};
  const std::string message = hub::live_request(watch);
  EXPECT_EQ(message, "watch a.1=h264 b=raw c-2=raw");
  // The ids are made up, so each is reported as known, and the encoders are said to be there
  // because a.1 asks for H.264. Otherwise a refusal would hide what this is about, the round trip.
  EXPECT_EQ(hub::parse_live_request(
                message, [](const std::string&) { return true; }, true),
            watch);
  // No space after the word, as the parser refuses "watch " with a trailing one.
  EXPECT_EQ(hub::live_request({}), "watch");
  // A request of many cameras is taken up to kLiveRequestMax bytes, and not past it.
  const auto any = [](const std::string&) { return true; };
  std::string request = "watch";
  int cameras = 0;
  // Counting from 100000 keeps the numbers at six digits, so entries have the same length: "
  // c100000=raw" is 12 bytes. Different numbers also keep the camera names distinct, as a repeated
  // one would be refused.
  const auto entry = [](int i) { return " c" + std::to_string(100000 + i) + "=raw"; };
  // Adds entries as long as the next one still fits. The request then ends at or just below the
  // limit, and one more entry is certain to pass it.
  while (request.size() + entry(cameras).size() <= hub::kLiveRequestMax)
    request += entry(cameras++);
  const auto taken = hub::parse_live_request(request, any, false);
  ASSERT_TRUE(taken);
  // The full count shows that nothing was dropped to make the request fit. The oversized one below
  // is refused as a whole and not shortened.
  EXPECT_EQ(taken->size(), static_cast<std::size_t>(cameras));
  EXPECT_FALSE(hub::parse_live_request(request + entry(cameras), any, false));
}

// A burst as a page's view settles is taken; a client that goes on past one message every
// kRefill is not a page.
TEST(LiveRequest, TheBudgetTakesABurstThenOneMessageEachRefill) {
  using hub::LiveRequestBudget;
  hub::LiveRequestBudget budget;
  // The budget is given its times by the caller, so the test can move through minutes without
  // waiting.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // A new budget starts full: kBurst messages at one and the same instant are taken, and the next
  // is not.
  for (int i = 0; i < LiveRequestBudget::kBurst; ++i)
    EXPECT_TRUE(budget.spend(start)) << "message " << i << " of the burst";
  EXPECT_FALSE(budget.spend(start));
  // Refused messages spend nothing: one comes back after one refill, not before.
  EXPECT_FALSE(budget.spend(start + LiveRequestBudget::kRefill - std::chrono::milliseconds(1)));
  // Two messages were refused since the burst ended, one at the start and one a millisecond before
  // the refill. If refusals cost anything, this one would be refused too.
  EXPECT_TRUE(budget.spend(start + LiveRequestBudget::kRefill));
  EXPECT_FALSE(budget.spend(start + LiveRequestBudget::kRefill));
  // One every refill goes on for ever.
  for (int i = 2; i < 100; ++i) EXPECT_TRUE(budget.spend(start + i * LiveRequestBudget::kRefill));
  // After a long quiet the whole burst is back, and no more.
  const auto later = start + std::chrono::minutes(10);
  // The ten minutes have to cover the 99 refills used above and then enough quiet for the whole
  // burst to return. A much longer kRefill would need a later time here.
  for (int i = 0; i < LiveRequestBudget::kBurst; ++i) EXPECT_TRUE(budget.spend(later));
  // The quiet time was worth more than a burst, but what is saved up stops at kBurst, so a long
  // silence cannot be turned into a longer flood.
  EXPECT_FALSE(budget.spend(later));
}

}  // namespace
