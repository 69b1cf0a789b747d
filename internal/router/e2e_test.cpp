// The router inside the real core: a webhook connector takes messages, a real library with git
// stores the articles fetched from a site on a test host of a private network, and the replies
// arrive at the webhook's callback.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "config/config.h"
#include "connector/manager.h"
#include "core/core.h"
#include "httpx/server.h"
#include "library/library.h"
#include "llm/llm.h"
#include "logx/log.h"
#include "testkit/fake_llm.h"
#include "testkit/log_capture.h"
#include "testkit/testkit.h"

namespace orvane::router {
namespace {

using namespace std::chrono_literals;
constexpr const char* kHost = "198.51.100.10";

using testkit::FreePort;

// Prose that no other page shares, so no two articles look like near duplicates.
std::string Prose(uint32_t seed, int paragraphs) {
  static const std::string kPool =
      "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面"
      "而方后多定行学法所民"
      "得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其"
      "些然前外天政四日那社"
      "义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军"
      "很情者最立代想已通并";
  std::vector<std::string> chars;
  for (size_t i = 0; i < kPool.size();) {
    size_t start = i;
    utf8::Next(kPool, i);
    chars.push_back(kPool.substr(start, i - start));
  }
  uint32_t x = seed * 2654435761u + 12345u;
  std::string out;
  for (int p = 0; p < paragraphs; ++p) {
    out += "<p>";
    for (int s = 0; s < 4; ++s) {
      for (int c = 0; c < 28; ++c) {
        x = x * 1664525u + 1013904223u;
        out += chars[(x >> 8) % chars.size()];
      }
      out += "。";
    }
    out += "</p>\n";
  }
  return out;
}

std::string Page(const std::string& title, uint32_t seed) {
  return "<!doctype html><html><head><title>" + title +
         "</title><meta name=author content=\"王五\"></head><body>"
         "<article><h1>" +
         title + "</h1>" + Prose(seed, 10) + "</article></body></html>";
}

struct Reply {
  std::string chat, text;
};

// The webhook's callback: records every reply; while down it refuses them.
class Callback {
 public:
  void Handle(httpx::ResponseWriter& w, const httpx::Request& req) {
    MutexLock lock(mu_);
    if (down_) {
      w.WriteHeader(503);
      return;
    }
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_object()) replies_.push_back({j.value("chat_id", ""), j.value("text", "")});
    cv_.notify_all();
    (void)w.Write("ok");
  }
  void SetDown(bool down) {
    MutexLock lock(mu_);
    down_ = down;
  }
  std::vector<std::string> Texts(const std::string& chat) {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : replies_)
      if (r.chat == chat) out.push_back(r.text);
    return out;
  }
  // Waits until the chat has at least n replies; returns them.
  std::vector<std::string> Await(const std::string& chat, size_t n,
                                 std::chrono::seconds timeout = testkit::kPatience) {
    MutexLock lock(mu_);
    auto count = [&]() REQUIRES(mu_) {
      size_t k = 0;
      for (const auto& r : replies_) k += r.chat == chat;
      return k;
    };
    cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return count() >= n; });
    std::vector<std::string> out;
    for (const auto& r : replies_)
      if (r.chat == chat) out.push_back(r.text);
    return out;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Reply> replies_ GUARDED_BY(mu_);
  bool down_ GUARDED_BY(mu_) = false;
};

// Every log line of the core, for the story of a failure.
using testkit::LogCapture;

// The logged lines that mention needle, one a line.
std::string Matching(const LogCapture& capture, std::string_view needle) {
  std::string out;
  for (const auto& l : capture.Lines()) {
    if (l.find(needle) != std::string::npos) out += l + "\n";
  }
  return out;
}

void RunEndToEnd() {
  testkit::TempDir home;
  Mutex reqMu;
  std::vector<std::string> requested;
  auto site = httpx::Server::Listen(kHost, 0, [&](httpx::ResponseWriter& w, const httpx::Request& req) {
    {
      MutexLock lock(reqMu);
      requested.push_back(req.path);
    }
    uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(req.path));
    std::string title = req.path == "/p/1" ? "斑马 zebra 的迁徙" : "测试文章 " + req.path;
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(Page(title, seed));
  });
  ASSERT_TRUE(site) << site.error().Text();
  std::string base = "http://" + std::string(kHost) + ":" + std::to_string((*site)->Port());

  Callback cb;
  auto sink = httpx::Server::Listen(
      "127.0.0.1", 0, [&](httpx::ResponseWriter& w, const httpx::Request& req) { cb.Handle(w, req); });
  ASSERT_TRUE(sink) << sink.error().Text();

  // The router's sweep runs when the test says so; everything else keeps its own time.
  BoundedQueue<int> ticks(16);
  std::atomic<int> sweepWaits{0};
  auto capture = std::make_shared<LogCapture>();
  core::Options options{
      .log = logx::Log(capture),
      .connectors = true,
      .wait = [&](std::string_view task, const Context& ctx, std::chrono::steady_clock::duration d) {
        if (task != "router sweep") return ctx.SleepFor(d);
        ++sweepWaits;
        return static_cast<bool>(ticks.Pop(ctx));
      }};
  auto opened = core::App::Open(home.Path().string(), "0.1.0", options);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& app = *opened;
  ASSERT_TRUE(app->SetLibraryRoot((home / "lib").string(), true));
  auto lib = app->Library();
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->GitInit(Context()));

  uint16_t port = FreePort();
  auto saved = app->Conn()->Save(
      {.kind = "webhook",
       .enabled = true,
       .settings = {{"port", std::to_string(port)},
                    {"callback_url", "http://127.0.0.1:" + std::to_string((*sink)->Port()) + "/cb"}},
       .secrets = {{"token", "tok-e2e"}}});
  ASSERT_TRUE(saved) << saved.error().Text();
  std::string connID = saved->status.id;
  ASSERT_TRUE(testkit::WaitFor([&] {
    auto v = app->Conn()->ViewOf(connID);
    return v && v->status.state == connector::State::Connected;
  }));

  int msgNo = 0;
  auto post = [&](const std::string& chat, nlohmann::json body) {
    body["chat_id"] = chat;
    body["message_id"] = "m" + std::to_string(++msgNo);
    httpx::Headers h;
    h.Set("Authorization", "Bearer tok-e2e");
    auto r = testkit::Do(port, "POST", "/", h, body.dump());
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->status, 200) << r->body;
  };

  // A link: acknowledged at once, answered with the article once its job settled.
  post("one", {{"url", base + "/p/1"}});
  auto one = cb.Await("one", 2);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0], "⏳ 收到，处理中…");
  EXPECT_TRUE(one[1].starts_with("✅ 已收藏 #1\n《斑马 zebra 的迁徙》\n作者：王五")) << one[1];
  EXPECT_TRUE(std::filesystem::exists(home / "lib" / ".git"));

  // The same message again: the repeat answer.
  post("one", {{"url", base + "/p/1"}});
  one = cb.Await("one", 3);
  EXPECT_EQ(
      one.back(),
      "🔁 这条和刚才发的一样，已经处理过了：#1《斑马 zebra 的迁徙》\n要重新收藏的话，请回复「重新收藏」。");

  // Three links in one message: one answer, after the last job.
  post("batch", {{"text", "三篇 " + base + "/p/2 " + base + "/p/3 和 " + base + "/p/4"}});
  auto batch = cb.Await("batch", 2);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], "⏳ 收到 3 条链接，开始处理…");
  EXPECT_TRUE(batch[1].starts_with("📥 本次处理 3 条：✅ 3 ｜ 📌 0 ｜ ❌ 0\n1. ✅ #")) << batch[1];
  post("batch", {{"text", "/status"}});
  batch = cb.Await("batch", 3);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(
      batch[2].starts_with("🩺 运行状态\n任务：排队 0 ｜ 运行 0 ｜ 待决策 0 ｜ 失败 0\n笔记库：4 篇（"))
      << batch[2];
  EXPECT_NE(batch[2].find("\ngit："), std::string::npos) << batch[2];
  EXPECT_NE(batch[2].find(" ｜ 未提交 0 ｜ 推送 "), std::string::npos) << batch[2];
  EXPECT_TRUE(batch[2].ends_with("\n对话模型：未配置（链接/笔记/命令不受影响）")) << batch[2];

  // A link with a long comment: the comment is the article; the page is never fetched.
  std::string comment;
  for (int i = 0; i < 25; ++i) comment += "这是一段很长的评论，说明这篇文章的要点和我的想法。";
  post("long", {{"text", base + "/p/unfetched " + comment}});
  auto longReplies = cb.Await("long", 2);
  ASSERT_EQ(longReplies.size(), 2u);
  EXPECT_TRUE(longReplies[1].starts_with("✅ 已收藏 #5")) << longReplies[1];
  {
    MutexLock lock(reqMu);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/p/unfetched"), 0);
  }

  // A text without a link: the note question, and "1" saves it.
  std::string note;
  for (int i = 0; i < 6; ++i) note += "今天读到一个关于缓存一致性的观点，值得记下来以后再想一想。";
  post("note", {{"text", note}});
  auto noteReplies = cb.Await("note", 1);
  ASSERT_EQ(noteReplies.size(), 1u);
  EXPECT_TRUE(noteReplies[0].starts_with("❓ 收到一段没有链接的正文（约 ")) << noteReplies[0];
  EXPECT_TRUE(noteReplies[0].ends_with("\n1. 收藏成笔记\n2. 不用了\n回复数字即可")) << noteReplies[0];
  post("note", {{"text", "1"}});
  noteReplies = cb.Await("note", 3);
  if (noteReplies.size() != 3u) {
    auto jobs = app->DB()->ListJobs({}, 50, 0, "", "");
    for (const auto& j : *jobs)
      if (j.chatID == "note")
        ADD_FAILURE() << j.id << " " << j.state << " " << j.error << " notified=" << j.notified
                      << " steps=" << j.steps.size() << (j.decision ? " decision=" + j.decision->prompt : "")
                      << "\n"
                      << Matching(*capture, j.id) << Matching(*capture, "chat");
  }
  ASSERT_EQ(noteReplies.size(), 3u);
  EXPECT_EQ(noteReplies[1], "⏳ 好的，正在存成笔记…");
  EXPECT_TRUE(noteReplies[2].starts_with("✅ 已收藏 #6")) << noteReplies[2];

  // Commands.
  post("cmd", {{"text", "/recent 2"}});
  post("cmd", {{"text", "/search zebra"}});
  post("cmd", {{"text", "/recheck #2 online"}});
  auto cmd = cb.Await("cmd", 3);
  ASSERT_EQ(cmd.size(), 3u);
  EXPECT_TRUE(cmd[2].starts_with("✅ #2《测试文章 /p/")) << cmd[2];
  EXPECT_NE(cmd[2].find("检查通过：文件与图片齐全\n🌐 原文仍可访问，内容一致（相似度 100%）"),
            std::string::npos)
      << cmd[2];
  EXPECT_TRUE(cmd[0].starts_with("🕘 最近收藏\n#6《")) << cmd[0];
  EXPECT_TRUE(cmd[1].starts_with("🔍 「zebra」命中 1 篇\n#1《斑马 zebra 的迁徙》")) << cmd[1];
  auto zebra = lib->LookupURL(base + "/p/1");
  ASSERT_TRUE(zebra);
  post("one", {{"text", "/undo"}});
  one = cb.Await("one", 4);
  EXPECT_EQ(one.back(), "↩️ 已撤销 #1《斑马 zebra 的迁徙》（文件在 .orvane/trash，可找回）");
  EXPECT_FALSE(lib->Get(zebra->id));
  EXPECT_TRUE(std::filesystem::exists(home / "lib" / ".orvane" / "trash"));

  // The callback is down while a job settles: the sweep delivers the answer once it is back.
  cb.SetDown(true);
  post("down", {{"url", base + "/p/down"}});
  ASSERT_TRUE(testkit::WaitFor([&] {
    auto rows = app->DB()->ListConnectorLogs(connID, 500);
    if (!rows) return false;
    int failed = 0;
    for (const auto& r : *rows)
      failed += r.chatID == "down" && r.direction == "sys" && r.summary.starts_with("回复失败：");
    return failed >= 2;  // the acknowledgement and the result
  }));
  EXPECT_TRUE(cb.Texts("down").empty());
  cb.SetDown(false);
  // The failure is logged before the task that sent the answer takes back the job's mark and lets
  // go of the job, so a sweep that comes in between finds nothing to answer yet and leaves it to
  // the next one. Sweeps run one after another, each once the last has finished, until one has
  // answered.
  auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
  while (cb.Texts("down").empty() && std::chrono::steady_clock::now() < deadline) {
    int waits = sweepWaits.load();
    ticks.TryPush(1);
    ASSERT_TRUE(testkit::WaitFor([&] { return sweepWaits.load() > waits; }));
  }
  auto down = cb.Texts("down");
  if (down.empty()) {
    auto jobs = app->DB()->ListJobs({}, 50, 0, "", "");
    for (const auto& j : *jobs)
      if (j.chatID == "down")
        ADD_FAILURE() << j.id << " " << j.state << " notified=" << j.notified << "\n"
                      << Matching(*capture, j.id) << Matching(*capture, "reply");
  }
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0].starts_with("✅ 已收藏 #")) << down[0];
  // Two more sweeps find nothing left to answer.
  int waitsBefore = sweepWaits.load();
  ticks.TryPush(1);
  ticks.TryPush(1);
  ASSERT_TRUE(testkit::WaitFor([&] { return sweepWaits.load() >= waitsBefore + 2; }));
  EXPECT_EQ(cb.Texts("down").size(), 1u);

  // A queue of 50 links in one chat: every one accepted and answered.
  for (int i = 0; i < 50; ++i) post("queue", {{"url", base + "/q/" + std::to_string(i)}});
  auto queue = cb.Await("queue", 100, 240s);
  ASSERT_EQ(queue.size(), 100u);
  int collected = 0;
  for (const auto& t : queue) collected += t.starts_with("✅ 已收藏 #");
  EXPECT_EQ(collected, 50);

  app->Close();
}

// A model that takes chat requests and never answers until the test lets it go.
class HungModel {
 public:
  explicit HungModel(testkit::FakeLLM& fake) {
    fake.OnRequest([this](const testkit::FakeRequest& r) {
      if (!r.target.ends_with("/chat/completions")) return;
      std::unique_lock lock(mu_);
      ++calls_;
      cv_.wait(lock, [&] { return released_; });
    });
  }
  ~HungModel() { Release(); }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int calls_ = 0;
};

void RunSlowModelAndRecollect() {
  testkit::TempDir home;
  std::atomic<bool> revised{false};
  auto site = httpx::Server::Listen(kHost, 0, [&](httpx::ResponseWriter& w, const httpx::Request& req) {
    if (req.path == "/gone") {
      w.WriteHeader(410);
      return;
    }
    uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(req.path));
    std::string title = "测试文章 " + req.path;
    if (req.path == "/r/1" && revised) {
      seed += 7;
      title = "修订后的 /r/1";
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(Page(title, seed));
  });
  ASSERT_TRUE(site) << site.error().Text();
  std::string base = "http://" + std::string(kHost) + ":" + std::to_string((*site)->Port());
  auto fake = testkit::FakeLLM::Start();
  ASSERT_TRUE(fake) << fake.error().Text();
  HungModel hung(**fake);

  Callback cb;
  auto sink = httpx::Server::Listen(
      "127.0.0.1", 0, [&](httpx::ResponseWriter& w, const httpx::Request& req) { cb.Handle(w, req); });
  ASSERT_TRUE(sink) << sink.error().Text();
  auto capture = std::make_shared<LogCapture>();
  BoundedQueue<int> never(1);
  // A short job limit stands in for the twelve minutes; the sweep never runs, so every answer
  // seen here was sent when its job settled.
  core::Options options{
      .log = logx::Log(capture),
      .connectors = true,
      .wait =
          [&](std::string_view task, const Context& ctx, std::chrono::steady_clock::duration d) {
            if (task != "router sweep") return ctx.SleepFor(d);
            return static_cast<bool>(never.Pop(ctx));
          },
      .jobLimit = 30s};
  auto opened = core::App::Open(home.Path().string(), "0.1.0", options);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& app = *opened;
  ASSERT_TRUE(app->SetLibraryRoot((home / "lib").string(), true));
  auto lib = app->Library();
  ASSERT_TRUE(lib);
  ASSERT_TRUE(app->Cfg()->Update([&](config::Config& c) -> Status {
    c.llm.providers.push_back({.id = "p",
                               .name = "P",
                               .kind = "openai",
                               .baseURL = (*fake)->URL("/v1"),
                               .apiKey = "k",
                               .models = {"m"}});
    c.llm.roles["summary"] = {.provider = "p", .model = "m"};
    return Ok();
  }));

  uint16_t port = FreePort();
  auto saved = app->Conn()->Save(
      {.kind = "webhook",
       .enabled = true,
       .settings = {{"port", std::to_string(port)},
                    {"callback_url", "http://127.0.0.1:" + std::to_string((*sink)->Port()) + "/cb"}},
       .secrets = {{"token", "tok-e2e"}}});
  ASSERT_TRUE(saved) << saved.error().Text();
  std::string connID = saved->status.id;
  ASSERT_TRUE(testkit::WaitFor([&] {
    auto v = app->Conn()->ViewOf(connID);
    return v && v->status.state == connector::State::Connected;
  }));
  int msgNo = 0;
  auto post = [&](const std::string& chat, nlohmann::json body) {
    body["chat_id"] = chat;
    body["message_id"] = "m" + std::to_string(++msgNo);
    httpx::Headers h;
    h.Set("Authorization", "Bearer tok-e2e");
    auto r = testkit::Do(port, "POST", "/", h, body.dump());
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->status, 200) << r->body;
  };

  // Three links while the model hangs: the first waits out the model's share of its time and
  // keeps the article with the local summary; a link started after that does not ask the dead model; the
  // third asks a question, and the two settled ones are answered with it, not by a sweep.
  post("batch", {{"text", "三篇 " + base + "/a/1 " + base + "/a/2 和 " + base + "/gone"}});
  auto batch = cb.Await("batch", 3);
  ASSERT_EQ(batch.size(), 3u) << Matching(*capture, "job finished");
  EXPECT_EQ(batch[0], "⏳ 收到 3 条链接，开始处理…");
  // The question and the answer for the settled links may come in either order.
  if (batch[1].starts_with("📥")) std::swap(batch[1], batch[2]);
  EXPECT_TRUE(batch[1].starts_with("❓ 没能收藏这篇：")) << batch[1];
  // The two links are collected side by side, so either may be written first and take #1.
  EXPECT_TRUE(batch[2].starts_with("📥 本次处理 2 条：✅ 2 ｜ 📌 0 ｜ ❌ 0\n1. ✅ #")) << batch[2];
  EXPECT_NE(batch[2].find("《测试文章 /a/1》"), std::string::npos) << batch[2];
  EXPECT_NE(batch[2].find("《测试文章 /a/2》"), std::string::npos) << batch[2];
  auto jobs = app->DB()->ListJobs({}, 50, 0, "", "");
  ASSERT_TRUE(jobs);
  int local = 0;
  for (const auto& j : *jobs) {
    if (j.chatID != "batch" || j.state != jobs::State::Done) continue;
    ASSERT_TRUE(j.result);
    EXPECT_EQ(j.result->summarizer, "extractive") << j.url;
    EXPECT_FALSE(j.result->warnings.empty()) << j.url;
    ++local;
  }
  EXPECT_EQ(local, 2);
  // Jobs that asked before the first one gave up may each have waited; none asked after it.
  EXPECT_GE(hung.Calls(), 1);
  EXPECT_LE(hung.Calls(), 2);
  hung.Release();
  ASSERT_TRUE(app->Cfg()->Update([&](config::Config& c) -> Status {
    c.llm.roles.erase("summary");
    return Ok();
  }));

  // Re-collecting the article the chat's last answer named keeps its link, folder and number.
  post("re", {{"url", base + "/r/1"}});
  ASSERT_EQ(cb.Await("re", 2).size(), 2u);
  post("re", {{"url", base + "/r/2"}});
  auto re = cb.Await("re", 4);
  ASSERT_EQ(re.size(), 4u);
  auto r1 = lib->LookupURL(base + "/r/1");
  auto r2 = lib->LookupURL(base + "/r/2");
  ASSERT_TRUE(r1 && r2);
  post("re", {{"text", "重新收藏"}});
  // The acknowledgement and the result may arrive in either order.
  auto pair = [&](size_t at) {
    std::vector<std::string> two{re[at], re[at + 1]};
    if (two[0].starts_with("✅")) std::swap(two[0], two[1]);
    return two;
  };
  re = cb.Await("re", 6);
  ASSERT_EQ(re.size(), 6u);
  std::string ack, result;
  std::tie(ack, result) = std::make_pair(pair(4)[0], pair(4)[1]);
  EXPECT_EQ(ack, fmt::format("⏳ 好的，重新抓取并替换 #{}《测试文章 /r/2》…", r2->seq));
  auto r2new = lib->LookupURL(base + "/r/2");
  ASSERT_TRUE(r2new);
  EXPECT_EQ(r2new->directory, r2->directory);
  EXPECT_EQ(r2new->url, base + "/r/2");
  EXPECT_EQ(r2new->seq, r2->seq);
  EXPECT_TRUE(result.starts_with(fmt::format("✅ 已收藏 #{}\n《测试文章 /r/2》", r2new->seq))) << result;

  // A recheck that finds the page changed offers the words; they then replace that article, not
  // the chat's last link.
  revised = true;
  post("re", {{"text", fmt::format("/recheck #{} online", r1->seq)}});
  re = cb.Await("re", 7);
  ASSERT_EQ(re.size(), 7u);
  EXPECT_NE(re[6].find("回复「重新收藏」可替换为新版本"), std::string::npos) << re[6];
  post("re", {{"text", "重新收藏"}});
  re = cb.Await("re", 9);
  ASSERT_EQ(re.size(), 9u);
  std::tie(ack, result) = std::make_pair(pair(7)[0], pair(7)[1]);
  EXPECT_EQ(ack, fmt::format("⏳ 好的，重新抓取并替换 #{}《测试文章 /r/1》…", r1->seq));
  auto r1new = lib->LookupURL(base + "/r/1");
  ASSERT_TRUE(r1new);
  EXPECT_EQ(r1new->title, "修订后的 /r/1");
  EXPECT_EQ(r1new->url, base + "/r/1");
  EXPECT_TRUE(lib->GetByDirectory(r2new->directory));
  EXPECT_EQ(r1new->seq, r1->seq);  // numbers stay: every reply names the article by the one it keeps
  EXPECT_EQ(lib->GetBySeq(r2->seq)->url, base + "/r/2");
  EXPECT_TRUE(result.starts_with(fmt::format("✅ 已收藏 #{}\n《修订后的 /r/1》", r1new->seq))) << result;

  app->Close();
}

// Link A, link B, link A again: the answer names A, so "重新收藏" fetches A again and puts the new
// version in its place (its number, folder and link) in one commit, leaving B alone. "/undo" then
// brings the old version back the same way; the next "/undo" undoes B.
void RunRecollectTheArticleJustNamed() {
  testkit::TempDir home;
  std::atomic<bool> revised{false};
  auto site = httpx::Server::Listen(kHost, 0, [&](httpx::ResponseWriter& w, const httpx::Request& req) {
    bool newA = req.path == "/a" && revised;
    std::string title = newA ? "文章 A 修订版" : "文章 " + req.path.substr(1);
    uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(req.path)) + (newA ? 7 : 0);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(Page(title, seed));
  });
  ASSERT_TRUE(site) << site.error().Text();
  std::string base = "http://" + std::string(kHost) + ":" + std::to_string((*site)->Port());
  Callback cb;
  auto sink = httpx::Server::Listen(
      "127.0.0.1", 0, [&](httpx::ResponseWriter& w, const httpx::Request& req) { cb.Handle(w, req); });
  ASSERT_TRUE(sink) << sink.error().Text();
  BoundedQueue<int> never(1);
  core::Options options{
      .log = logx::Log(std::make_shared<LogCapture>()),
      .connectors = true,
      .wait = [&](std::string_view task, const Context& ctx, std::chrono::steady_clock::duration d) {
        if (task != "router sweep") return ctx.SleepFor(d);
        return static_cast<bool>(never.Pop(ctx));
      }};
  auto opened = core::App::Open(home.Path().string(), "0.1.0", options);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& app = *opened;
  ASSERT_TRUE(app->SetLibraryRoot((home / "lib").string(), true));
  auto lib = app->Library();
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->GitInit(Context()));
  uint16_t port = FreePort();
  auto saved = app->Conn()->Save(
      {.kind = "webhook",
       .enabled = true,
       .settings = {{"port", std::to_string(port)},
                    {"callback_url", "http://127.0.0.1:" + std::to_string((*sink)->Port()) + "/cb"}},
       .secrets = {{"token", "tok-e2e"}}});
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(testkit::WaitFor([&] {
    auto v = app->Conn()->ViewOf(saved->status.id);
    return v && v->status.state == connector::State::Connected;
  }));
  int msgNo = 0;
  auto post = [&](nlohmann::json body) {
    body["chat_id"] = "c";
    body["message_id"] = "m" + std::to_string(++msgNo);
    httpx::Headers h;
    h.Set("Authorization", "Bearer tok-e2e");
    auto r = testkit::Do(port, "POST", "/", h, body.dump());
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->status, 200) << r->body;
  };
  // The acknowledgement of a re-collect and the job's answer may arrive in either order.
  auto ackFirst = [](std::vector<std::string> two) {
    if (two[0].starts_with("✅")) std::swap(two[0], two[1]);
    return two;
  };

  post({{"url", base + "/a"}});
  auto replies = cb.Await("c", 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[1].starts_with("✅ 已收藏 #1\n《文章 a》")) << replies[1];
  post({{"url", base + "/b"}});
  replies = cb.Await("c", 4);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_TRUE(replies[3].starts_with("✅ 已收藏 #2\n《文章 b》")) << replies[3];
  auto oldA = lib->LookupURL(base + "/a");
  auto b = lib->LookupURL(base + "/b");
  ASSERT_TRUE(oldA && b);
  post({{"url", base + "/a"}});
  replies = cb.Await("c", 5);
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_TRUE(replies[4].starts_with("📌 已经收藏过了：#1《文章 a》")) << replies[4];

  revised = true;
  post({{"text", "重新收藏"}});
  replies = cb.Await("c", 7);
  ASSERT_EQ(replies.size(), 7u);
  auto two = ackFirst({replies[5], replies[6]});
  EXPECT_EQ(two[0], "⏳ 好的，重新抓取并替换 #1《文章 a》…");
  auto newA = lib->LookupURL(base + "/a");
  ASSERT_TRUE(newA);
  EXPECT_EQ(newA->title, "文章 A 修订版");
  EXPECT_EQ(newA->seq, oldA->seq);
  EXPECT_EQ(newA->directory, oldA->directory);
  auto bNow = lib->LookupURL(base + "/b");
  ASSERT_TRUE(bNow);
  EXPECT_EQ(bNow->directory, b->directory) << "B was not touched";
  EXPECT_EQ(bNow->title, "文章 b");
  EXPECT_EQ(bNow->seq, b->seq);
  EXPECT_TRUE(two[1].starts_with(fmt::format("✅ 已收藏 #{}\n《文章 A 修订版》", oldA->seq))) << two[1];
  auto subjects = [&] {
    std::vector<std::string> out;
    auto log = lib->GitLog(Context(), 10);
    EXPECT_TRUE(log) << log.error().Text();
    if (log)
      for (const auto& e : *log) out.push_back(e.subject);
    return out;
  };
  auto log = subjects();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "chore: 更新 文章 A 修订版");
  EXPECT_TRUE(log[1].starts_with("feat: 收藏 文章 b")) << log[1];

  post({{"text", "/undo"}});
  replies = cb.Await("c", 8);
  ASSERT_EQ(replies.size(), 8u);
  EXPECT_EQ(replies[7], fmt::format("↩️ 已撤销重新收藏：#{}《文章 A 修订版》换回了旧版本《文章 a》（新版本在 "
                                    ".orvane/trash，可找回）",
                                    oldA->seq));
  auto back = lib->LookupURL(base + "/a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "文章 a");
  EXPECT_EQ(back->seq, oldA->seq);
  EXPECT_EQ(back->directory, oldA->directory);
  EXPECT_EQ(back->collectedAt, oldA->collectedAt);
  EXPECT_EQ(lib->GetStats()->total, 2);
  log = subjects();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0], "chore: 恢复 文章 a");

  // The re-collect is undone: the next undo takes the chat's collection before it.
  post({{"text", "/undo"}});
  replies = cb.Await("c", 9);
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[8], fmt::format("↩️ 已撤销 #{}《文章 b》（文件在 .orvane/trash，可找回）", b->seq));
  EXPECT_TRUE(lib->LookupURL(base + "/a"));
  EXPECT_FALSE(lib->LookupURL(base + "/b"));
  app->Close();
}

TEST(RouterEndToEnd, RecollectActsOnTheArticleJustNamed) {
  if (!testkit::InOwnNetwork({kHost}, [] { RunRecollectTheArticleJustNamed(); }))
    GTEST_SKIP() << "no rights to make a network namespace (needs CAP_NET_ADMIN)";
}

TEST(RouterEndToEnd, SlowModelRecollectAndRecheck) {
  if (!testkit::InOwnNetwork({kHost}, [] { RunSlowModelAndRecollect(); }))
    GTEST_SKIP() << "no rights to make a network namespace (needs CAP_NET_ADMIN)";
}

// What pages, providers and chats may send at their worst: a page whose structured data nests
// 50,000 levels deep, a model whose tool input does (streamed in an assistant turn, plain in the
// provider test), and a chat payload that does. Each ends cleanly and the core keeps serving.
void RunHostileInputs() {
  testkit::TempDir home;
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  auto site = httpx::Server::Listen(kHost, 0, [&](httpx::ResponseWriter& w, const httpx::Request& req) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    std::string ld = req.path == "/deep" ? std::string(50000, '[') + R"({"@type":"Article","headline":"x"})" +
                                               std::string(50000, ']')
                                         : "{}";
    (void)w.Write("<!doctype html><html><head><title>深层数据</title><script type=\"application/ld+json\">" +
                  ld + "</script></head><body><article><h1>深层数据</h1>" + Prose(7, 10) +
                  "</article></body></html>");
  });
  ASSERT_TRUE(site) << site.error().Text();
  std::string base = "http://" + std::string(kHost) + ":" + std::to_string((*site)->Port());
  Callback cb;
  auto sink = httpx::Server::Listen(
      "127.0.0.1", 0, [&](httpx::ResponseWriter& w, const httpx::Request& req) { cb.Handle(w, req); });
  ASSERT_TRUE(sink) << sink.error().Text();
  auto model = testkit::FakeLLM::Start();
  ASSERT_TRUE(model) << model.error().Text();

  auto opened = core::App::Open(home.Path().string(), "0.1.0",
                                core::Options{.log = logx::Log(std::make_shared<LogCapture>())});
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& app = *opened;
  ASSERT_TRUE(app->SetLibraryRoot((home / "lib").string(), true));
  ASSERT_TRUE(app->Cfg()->Update([&](config::Config& c) -> Status {
    c.llm.providers.push_back(
        {.id = "claude", .name = "Claude", .kind = "anthropic", .baseURL = (*model)->URL(), .models = {"m"}});
    c.llm.roles["agent"] = {.provider = "claude", .model = "m"};
    return Ok();
  }));
  uint16_t port = FreePort();
  auto saved = app->Conn()->Save(
      {.kind = "webhook",
       .enabled = true,
       .settings = {{"port", std::to_string(port)},
                    {"callback_url", "http://127.0.0.1:" + std::to_string((*sink)->Port()) + "/cb"}},
       .secrets = {{"token", "tok-e2e"}}});
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(testkit::WaitFor([&] {
    auto v = app->Conn()->ViewOf(saved->status.id);
    return v && v->status.state == connector::State::Connected;
  }));
  int msgNo = 0;
  auto post = [&](const std::string& chat, const std::string& fields) {
    httpx::Headers h;
    h.Set("Authorization", "Bearer tok-e2e");
    return testkit::Do(
        port, "POST", "/", h,
        R"({"chat_id":")" + chat + R"(","message_id":"m)" + std::to_string(++msgNo) + "\"," + fields + "}");
  };

  // The chat payload: refused as a bad request, and the endpoint goes on serving.
  auto refused = post("payload", R"("text":"你好","extra":)" + deep);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 400) << refused->body;

  // The page: its structured data is left unread, the article is still collected.
  auto link = post("page", R"("url":")" + base + "/deep\"");
  ASSERT_TRUE(link && link->status == 200);
  auto page = cb.Await("page", 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_TRUE(page[1].starts_with("✅ 已收藏 #1\n《深层数据》")) << page[1];

  // The assistant's model streams a tool input nested beyond the bound: the turn ends with the error.
  (*model)->Push(
      {.toolCalls = {
           {.id = "t", .name = "search", .argPieces = {deep.substr(0, 50000), deep.substr(50000)}}}});
  auto text = post("talk", R"("text":"你好")");
  ASSERT_TRUE(text && text->status == 200);
  auto talk = cb.Await("talk", 1);
  ASSERT_EQ(talk.size(), 1u);
  EXPECT_TRUE(talk[0].starts_with("⚠️ 助手出错了：")) << talk[0];
  EXPECT_NE(talk[0].find("nested too deeply"), std::string::npos) << talk[0];

  // The provider test's plain reply with such a tool input: a clear failure.
  (*model)->Push(
      {.body = R"({"model":"m","content":[{"type":"tool_use","id":"t","name":"x","input":)" + deep + "}]}"});
  auto probe = app->LLM()->Test(Context(), "claude", "m");
  ASSERT_FALSE(probe.status);
  EXPECT_NE(probe.status.error().Text().find("nested too deeply"), std::string::npos)
      << probe.status.error().Text();

  // Still serving: a command is answered.
  ASSERT_TRUE(post("after", R"("text":"/help")"));
  EXPECT_EQ(cb.Await("after", 1).size(), 1u);
  app->Close();
}

TEST(RouterEndToEnd, HostileInputsLeaveTheCoreUp) {
  if (!testkit::InOwnNetwork({kHost}, [] { RunHostileInputs(); }))
    GTEST_SKIP() << "no rights to make a network namespace (needs CAP_NET_ADMIN)";
}

TEST(RouterEndToEnd, WebhookChatsThroughTheRealCore) {
  if (!testkit::InOwnNetwork({kHost}, [] { RunEndToEnd(); }))
    GTEST_SKIP() << "no rights to make a network namespace (needs CAP_NET_ADMIN)";
}

}  // namespace
}  // namespace orvane::router
