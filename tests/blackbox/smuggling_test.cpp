// Request framing through the proxy: raw cases from tests/data/smuggling, one file per class of
// framing trick. For every case the client's view (which replies came back, whether the
// connection closed) must be one of the outcomes the case allows, and what the upstream received
// is re-read by an independent parser (h11, see h11_reparse.py): exactly one forwarded request
// per relayed reply, each framed by a Content-Length equal to its decoded body and never by
// Transfer-Encoding. Every case also runs with a plain GET pipelined behind it, which must be
// relayed after an accepted request and never forwarded after a rejected one.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

// ---------------------------------------------------------------------------------------------
// Case files
//
//   # comment
//   name <case name>
//   send <bytes, with \r \n \t \0 \\ and \xNN escapes; {big} stands for 5000 letters>
//   expect <outcome> [| <outcome> ...]
//
// An outcome is a sequence of steps, in the order the client sees them:
//   relay=<body>  a relayed reply; the forwarded request carried this decoded body (escaped)
//   reply=<code>  an answer of the proxy's own that leaves the connection open
//   reject=<code> a server-level error reply, after which the connection closes
//   closed        the connection closes after the replies before it
//   wait          no further reply: the proxy waits for more input

struct Step {
  enum class Kind { relay, reply, reject, closed, wait };
  explicit Step(Kind k, std::string b = {}, int s = 0) : kind(k), body(std::move(b)), status(s) {}
  Kind kind;
  std::string body;  // relay
  int status;        // reply, reject
};
using Outcome = std::vector<Step>;

struct Case {
  std::string name;
  std::string bytes;
  std::vector<Outcome> allowed;
};

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char code = text[++i];
    switch (code) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        out += code;
        break;
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    std::string part(text.substr(0, at));
    if (!part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

Step parseStep(const std::string& token) {
  auto value = [&](std::string_view key) { return token.substr(key.size()); };
  if (token.starts_with("relay=")) return Step(Step::Kind::relay, unescape(value("relay=")));
  if (token.starts_with("reply=")) return Step(Step::Kind::reply, "", std::stoi(value("reply=")));
  if (token.starts_with("reject="))
    return Step(Step::Kind::reject, "", std::stoi(value("reject=")));
  if (token == "closed") return Step(Step::Kind::closed);
  if (token == "wait") return Step(Step::Kind::wait);
  ADD_FAILURE() << "unknown step " << token;
  return Step(Step::Kind::wait);
}

std::vector<Case> readCases(const std::string& file) {
  std::ifstream in(testDataPath("smuggling/" + file));
  EXPECT_TRUE(in.good()) << file;
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("name ")) {
      cases.push_back(Case{line.substr(5), "", {}});
    } else if (line.starts_with("send ") && !cases.empty()) {
      std::string bytes = unescape(line.substr(5));
      if (std::size_t at = bytes.find("{big}"); at != std::string::npos)
        bytes.replace(at, 5, std::string(5000, 'x'));
      cases.back().bytes = bytes;
    } else if (line.starts_with("expect ") && !cases.empty()) {
      for (const std::string& alternative : split(line.substr(7), " | ")) {
        Outcome outcome;
        for (const std::string& token : split(alternative, " "))
          outcome.push_back(parseStep(token));
        cases.back().allowed.push_back(outcome);
      }
    }
  }
  return cases;
}

// The same case with a plain GET pipelined behind it. An outcome that ends the connection or
// leaves the proxy waiting stays as it is: the GET must then never be forwarded (or it becomes
// part of the body being waited for, and the case says nothing about it).
const std::string kPipelinedGet = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

Case withPipelinedGet(const Case& base) {
  Case piped{base.name + " +pipelined", base.bytes + kPipelinedGet, {}};
  for (Outcome outcome : base.allowed) {
    bool ends = !outcome.empty() && (outcome.back().kind == Step::Kind::reject ||
                                     outcome.back().kind == Step::Kind::closed);
    bool waits = !outcome.empty() && outcome.back().kind == Step::Kind::wait;
    if (waits) continue;
    if (!ends) outcome.emplace_back(Step::Kind::relay);
    piped.allowed.push_back(outcome);
  }
  return piped;
}

bool waitsForInput(const Case& c) {
  for (const Outcome& outcome : c.allowed)
    if (!outcome.empty() && outcome.back().kind == Step::Kind::wait) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// What the upstream received, as h11 reads it

struct Forwarded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
};

struct Reparsed {
  std::vector<Forwarded> requests;
  std::string problem;  // h11's refusal, or bytes that end inside a request
};

std::string reparseScript() {
  return testDataPath("../blackbox/h11_reparse.py");
}

// One result per recording, in order; empty recordings are skipped by the caller.
std::vector<Reparsed> reparse(const std::vector<std::string>& recordings) {
  std::vector<Reparsed> results(recordings.size());
  if (recordings.empty()) return results;
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "sigproxy-smuggling-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder";
    return results;
  }
  fs::path folder(pattern);
  std::string command = "python3 '" + reparseScript() + "'";
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    fs::path file = folder / std::to_string(i);
    std::ofstream(file, std::ios::binary) << recordings[i];
    command += " '" + file.string() + "'";
  }
  command += " 2>&1";

  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << "the h11 re-reader failed (is python3-h11 installed?):\n" << output;
  }
  fs::remove_all(folder);

  std::istringstream lines(output);
  std::string line;
  Reparsed* current = nullptr;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "connection") {
      std::size_t index;
      words >> index;
      current = index < results.size() ? &results[index] : nullptr;
    } else if (current == nullptr) {
      continue;
    } else if (word == "request") {
      Forwarded request;
      words >> request.method >> request.target;
      current->requests.push_back(request);
    } else if (word == "header" && !current->requests.empty()) {
      std::string name, value;
      words >> name >> value;
      current->requests.back().headers.emplace_back(name, bytesOfHex(value));
    } else if (word == "body" && !current->requests.empty()) {
      std::string hex;
      words >> hex;
      current->requests.back().body = bytesOfHex(hex);
    } else if (word == "error" || word == "partial") {
      current->problem = line;
    }
  }
  return results;
}

// ---------------------------------------------------------------------------------------------
// Running a case

struct Observed {
  std::vector<Step> steps;              // relay bodies are filled in from the upstream's side
  std::vector<std::string> recordings;  // what each upstream connection received meanwhile
  std::string replies;                  // raw bytes, for messages
};

// A reply the proxy relayed carries the signature headers; its own replies never do.
bool isRelayed(const Response& response) {
  return response.header("X-Proxybodyhash-Signaturecode").has_value();
}

std::size_t longestOutcome(const Case& c) {
  std::size_t longest = 0;
  for (const Outcome& outcome : c.allowed) {
    std::size_t replies = 0;
    for (const Step& step : outcome)
      if (step.kind != Step::Kind::closed && step.kind != Step::Kind::wait) ++replies;
    longest = std::max(longest, replies);
  }
  return longest;
}

Observed run(const Case& c, int port, const ScriptedUpstream& upstream) {
  std::vector<std::string> before = upstream.receivedPerConnection();
  Observed observed;
  RawClient client(port);
  EXPECT_TRUE(client.send(c.bytes));

  const std::size_t expectedReplies = longestOutcome(c);
  std::size_t replies = 0;
  bool closed = false;
  for (;;) {
    // Wait generously for replies some outcome expects, briefly for any beyond them.
    Duration patience = replies < expectedReplies ? Duration(1500) : Duration(100);
    Response response = client.readResponse(BodyRule::byStatus, patience);
    observed.replies += response.raw;
    if (!response.complete) {
      // A close would already have ended the read above.
      closed = client.isClosedByPeer(Duration(10));
      break;
    }
    if (response.status >= 100 && response.status < 200) continue;  // 100 Continue
    ++replies;
    if (isRelayed(response)) {
      observed.steps.emplace_back(Step::Kind::relay);
    } else if (response.header("Connection") == "close") {
      observed.steps.emplace_back(Step::Kind::reject, "", response.status);
      closed = client.isClosedByPeer(Duration(2000));
      EXPECT_TRUE(closed) << c.name << ": the connection stays open after a server-level reply";
      break;
    } else {
      observed.steps.emplace_back(Step::Kind::reply, "", response.status);
    }
  }
  if (closed && (observed.steps.empty() || observed.steps.back().kind != Step::Kind::reject))
    observed.steps.emplace_back(Step::Kind::closed);
  if (!closed) observed.steps.emplace_back(Step::Kind::wait);
  client.close();

  // Every forwarded request was answered before the reply the client read last, so the
  // upstream's recordings are complete; the pause lets its reader threads catch up.
  std::this_thread::sleep_for(Duration(30));
  std::vector<std::string> after = upstream.receivedPerConnection();
  for (std::size_t i = 0; i < after.size(); ++i) {
    std::size_t seen = i < before.size() ? before[i].size() : 0;
    if (after[i].size() > seen) observed.recordings.push_back(after[i].substr(seen));
  }
  return observed;
}

// An open connection with no further reply is how every kept-alive exchange ends, so "wait"
// only says that no more replies came; it is left out of the comparison.
std::vector<Step> withoutWait(const std::vector<Step>& steps) {
  std::vector<Step> kept;
  for (const Step& step : steps)
    if (step.kind != Step::Kind::wait) kept.push_back(step);
  return kept;
}

bool sameSteps(const Outcome& expectedSteps, const std::vector<Step>& actualSteps,
               const std::vector<std::string>& forwardedBodies) {
  const std::vector<Step> expected = withoutWait(expectedSteps);
  const std::vector<Step> actual = withoutWait(actualSteps);
  if (expected.size() != actual.size()) return false;
  std::size_t relayed = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].kind != actual[i].kind || expected[i].status != actual[i].status) return false;
    if (expected[i].kind == Step::Kind::relay) {
      if (relayed >= forwardedBodies.size() || forwardedBodies[relayed] != expected[i].body)
        return false;
      ++relayed;
    }
  }
  return true;
}

std::string describe(const std::vector<Step>& steps) {
  std::string text;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::Kind::relay:
        text += "relay ";
        break;
      case Step::Kind::reply:
        text += "reply=" + std::to_string(step.status) + " ";
        break;
      case Step::Kind::reject:
        text += "reject=" + std::to_string(step.status) + " ";
        break;
      case Step::Kind::closed:
        text += "closed ";
        break;
      case Step::Kind::wait:
        text += "wait ";
        break;
    }
  }
  return text;
}

void check(const Case& c, const Observed& observed, const std::vector<Reparsed>& reparsed,
           bool pipelined) {
  SCOPED_TRACE(c.name + "\n  sent: " + visible(c.bytes) +
               "\n  replies: " + visible(observed.replies.substr(0, 300)));
  std::vector<Forwarded> forwarded;
  bool readable = true;
  for (std::size_t i = 0; i < reparsed.size(); ++i) {
    EXPECT_EQ(reparsed[i].problem, "")
        << "the upstream received bytes h11 cannot read: " << visible(observed.recordings[i]);
    readable = readable && reparsed[i].problem.empty();
    forwarded.insert(forwarded.end(), reparsed[i].requests.begin(), reparsed[i].requests.end());
  }
  if (!readable) return;  // what follows would only repeat the same fault

  std::vector<std::string> bodies;
  for (const Forwarded& request : forwarded) {
    int lengths = 0;
    for (const auto& [name, value] : request.headers) {
      EXPECT_NE(name, "transfer-encoding") << "forwarded with Transfer-Encoding";
      if (name == "content-length") {
        ++lengths;
        EXPECT_EQ(value, std::to_string(request.body.size())) << "Content-Length is not the body's";
      }
    }
    EXPECT_LE(lengths, 1) << "forwarded with more than one Content-Length";
    if (!request.body.empty()) {
      EXPECT_EQ(lengths, 1) << "a body without a Content-Length";
    }
    bodies.push_back(request.body);
  }

  std::size_t relayed = 0;
  for (const Step& step : observed.steps) relayed += step.kind == Step::Kind::relay ? 1 : 0;
  EXPECT_EQ(forwarded.size(), relayed) << "forwarded requests and relayed replies differ";

  bool allowed = false;
  for (const Outcome& outcome : c.allowed)
    allowed = allowed || sameSteps(outcome, observed.steps, bodies);
  std::string allowedText;
  for (const Outcome& outcome : c.allowed) allowedText += "\n    " + describe(outcome);
  std::string bodiesText;
  for (const std::string& body : bodies) bodiesText += " [" + visible(body) + "]";
  EXPECT_TRUE(allowed) << "observed: " << describe(observed.steps) << "with bodies" << bodiesText
                       << "\n  allowed:" << allowedText;

  if (pipelined && !forwarded.empty() && observed.steps.size() > 1 &&
      observed.steps.back().kind != Step::Kind::reject &&
      observed.steps.back().kind != Step::Kind::closed) {
    EXPECT_EQ(forwarded.back().target, "/next");
  }
}

class SmugglingTest : public RelayTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SmugglingTest, EveryCaseIsRejectedOrForwardedAsParsed) {
  std::vector<Case> cases;
  for (const Case& base : readCases(GetParam())) {
    cases.push_back(base);
    if (!waitsForInput(base)) cases.push_back(withPipelinedGet(base));
  }
  ASSERT_FALSE(cases.empty());

  std::vector<Observed> observed;
  std::vector<std::string> recordings;
  for (const Case& c : cases) {
    observed.push_back(run(c, port(), upstream));
    recordings.insert(recordings.end(), observed.back().recordings.begin(),
                      observed.back().recordings.end());
  }
  // One run of the re-reader for the whole class: starting python per case would dominate.
  std::vector<Reparsed> reparsed = reparse(recordings);
  std::size_t next = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::size_t count = observed[i].recordings.size();
    std::vector<Reparsed> own(reparsed.begin() + static_cast<long>(next),
                              reparsed.begin() + static_cast<long>(next + count));
    next += count;
    check(cases[i], observed[i], own, cases[i].name.ends_with("+pipelined"));
  }
  EXPECT_TRUE(proxy->isRunning()) << proxy->describe();
}

INSTANTIATE_TEST_SUITE_P(Classes, SmugglingTest,
                         ::testing::Values("content-length-and-transfer-encoding.txt",
                                           "content-length.txt", "transfer-encoding.txt",
                                           "chunk-size.txt", "line-endings.txt",
                                           "control-bytes.txt", "header-names.txt",
                                           "pipelining.txt", "request-line.txt"),
                         [](const auto& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace sigproxy::blackbox
