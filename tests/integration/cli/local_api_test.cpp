// The command line's direct client of the local API against a real HTTP server on loopback:
// bodies whole (also chunked), the envelope, the three fixed errors, the form POST, and the
// request leaving in one piece.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "cli/local_api.h"

namespace orvel::cli {
namespace {

using namespace std::chrono_literals;

// Runs an httplib server on a free loopback port, with one route per kind of answer, and points
// the command line's HTTP calls at it. The constructor registers the routes and binds before it
// starts the thread, so the port and URLs are valid as soon as the object exists. The two tests
// each build their own server: one compares raw bodies and error texts from a table, the other
// checks the parsed envelope and the encoding of a posted form.
class Server {
 public:
  Server() {
    svr_.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":0,"message":"ok","data":{"n":1}})", "application/json");
    });
    svr_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        // The counts are the byte lengths of the literals, 10 and 20. Change the text and the
        // count must follow, or the joined chunks no longer equal the body the test expects.
        sink.write(R"({"code":0,)", 10);
        sink.write(R"("message":"chunked"})", 20);
        sink.done();
        return true;
      });
    });
    svr_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    svr_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Must stay well above the 300 ms limit of the "too slow" case, which would otherwise
      // receive the body instead of the timeout text.
      std::this_thread::sleep_for(2s);
      res.set_content("late", "text/plain");
    });
    // Echoes the Host header, so the test sees which name and port the client put in the request.
    svr_.Get("/host", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Host"), "text/plain");
    });
    svr_.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"code":0,"message":")" + req.get_param_value("username") + "|" +
                          req.get_header_value("Content-Type") + R"("})",
                      "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: requests queue until the loop runs.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~Server() {
    // Ends the listen loop first; the join would otherwise wait forever.
    svr_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::string URL(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

TEST(LocalApi, GetAnswersAndErrors) {
  Server s;
  struct Case {
    std::string_view name;
    std::string url;
    std::chrono::milliseconds limit;
    std::string wantBody;   // when no error
    std::string wantError;  // the fixed text, or empty
  };
  const Case cases[] = {
      {"plain body", s.URL("127.0.0.1", "/plain"), 10s, R"({"code":0,"message":"ok","data":{"n":1}})", ""},
      {"chunked body", s.URL("127.0.0.1", "/chunked"), 10s, R"({"code":0,"message":"chunked"})", ""},
      {"localhost names loopback", s.URL("localhost", "/host"), 10s, "localhost:" + std::to_string(s.Port()), ""},
      {"not 200", s.URL("127.0.0.1", "/missing"), 10s, "", std::string(cloud::httpx::kErrStatusText)},
      {"too slow", s.URL("127.0.0.1", "/slow"), 300ms, "", std::string(cloud::httpx::kErrTimeoutText)},
      {"nobody listening", "http://127.0.0.1:1/plain", 10s, "", std::string(cloud::httpx::kErrRequestText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApiGetBody(c.url, c.limit);
    if (c.wantError.empty()) {
      // ASSERT leaves the test at the first bad case, before value() is read from a failed result.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.wantBody);
    } else {
      ASSERT_FALSE(got.ok()) << "got body " << got.value();
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

TEST(LocalApi, EnvelopeAndForm) {
  Server s;
  auto r = ApiGet(s.URL("127.0.0.1", "/plain"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().Code, 0);
  EXPECT_EQ(r.value().Message, "ok");

  // The space and the ampersand have a meaning of their own in a form body, so the value comes
  // back whole only if the client encodes it.
  auto posted = ApiPostForm(s.URL("127.0.0.1", "/form"), {{"username", {"a b&c"}}});
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  EXPECT_EQ(posted.value().Message, "a b&c|application/x-www-form-urlencoded");
}

}  // namespace
}  // namespace orvel::cli
