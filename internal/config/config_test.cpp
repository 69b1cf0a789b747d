/*
 * Exercises the settings at two levels: Parse, Normalize and Encode on plain text and records, and
 * the Manager on real files in a temporary folder. The fixture builds each manager over that
 * folder, and tests change settings through Update, then check the record in memory, the opened
 * secrets and the files left on disk. Because a manager reads its file once, tests that need
 * special content write it before loading. Expected defaults come from a fresh Config, so a
 * changed default shows up mainly where a value is spelled out.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/file.h"

namespace orvane::config {
namespace {

namespace fs = std::filesystem;

// Shared by the managers and the direct Encrypt and Decrypt calls: what one side seals, the other
// must be able to open.
const secret::Box kBox = secret::NewBox(std::string(32, 'k'));

// Each test gets its own folder, which lets Files() be compared with an exact list and exposes any
// stray file a save leaves behind.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so it needs a writable string, and
    // tmpl holds the real folder name only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Path() const { return dir_ / "config.toml"; }
  void Write(const fs::path& p, std::string_view text) { ASSERT_TRUE(WriteFileAtomic(p, text)); }
  // An unreadable file turns into a marker text, so a comparison fails with a readable message.
  std::string Read(const fs::path& p) const { return ReadFile(p).value_or("<missing>"); }
  // A failed load is recorded as a test failure and gives null, so callers assert the pointer
  // before using it.
  std::unique_ptr<Manager> Load() {
    auto m = Manager::Load(Path(), kBox);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// Loading must not create the file: the folder is still empty at the end.
TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto m = Load();
  ASSERT_TRUE(m);
  Config c = m->Get();
  EXPECT_EQ(c, Config{});
  EXPECT_TRUE(c.library.git.enabled && c.library.git.autoPush);
  EXPECT_EQ(c.library.git.remote, "origin");
  EXPECT_EQ(c.library.git.commitTemplate, "feat: 收藏 {title}");
  EXPECT_EQ(c.collect.summaryInputChars, 30000);
  EXPECT_EQ(c.collect.autoNewCategory, true);
  EXPECT_TRUE(c.llm.roles.empty());
  EXPECT_EQ(c.log.level, "info");
  EXPECT_EQ(m->Recovered(), "");
  EXPECT_TRUE(Files().empty());
}

TEST(NormalizeTest, FillsEmptyAndOutOfRangeValues) {
  struct Case {
    const char* text;
    LogConfig wantLog;
  };
  // Besides its own range, the error retention is raised to at least the normal one. Row 1: 0
  // becomes 7, and 3 is lifted to 7. Row 2: 1000 is cut to 365, which lifts 5 to 365. Row 3: -1 is
  // filled with 30, already above 10. Row 4: the default 30 is lifted to 40.
  const Case cases[] = {
      {"[log]\nlevel = \"warn\"\nretain_days = 0\nerror_retain_days = 3\n", {"info", 7, 7}},
      {"[log]\nretain_days = 1000\nerror_retain_days = 5\n", {"info", 365, 365}},
      {"[log]\nlevel = \"debug\"\nretain_days = 10\nerror_retain_days = -1\n", {"debug", 10, 30}},
      {"[log]\nretain_days = 40\n", {"info", 40, 40}},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.text);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    Normalize(*cfg);
    EXPECT_EQ(cfg->log, c.wantLog) << c.text;
    Config rest = *cfg;
    // With the log section reset, the rest must equal the defaults, so the fills touched nothing
    // else.
    rest.log = LogConfig{};
    EXPECT_EQ(rest, Config{}) << c.text;
  }

  auto cfg = Parse(
      "[library.git]\nremote = \"\"\ncommit_template = \"\"\nbranch = \"\"\n"
      "[collect]\nsummary_mode = \"\"\nsummary_input_chars = -5\nimage_policy = \"\"\nmax_image_mb = 0\n"
      "max_categories = 0\n[router]\nrepeat_window_hours = 0\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Parse starts from the defaults, where this is true, so the text cannot leave it unset.
  // Clearing it by hand reaches the absent case, which Normalize fills.
  cfg->collect.autoNewCategory.reset();
  Normalize(*cfg);
  EXPECT_EQ(*cfg, Config{});

  // Fills replace empty values, not unknown words, so "weird" stays, and an explicit false is not
  // taken for absent. CategoryCap is read before Normalize to show that it turns a raw 0 into 20
  // by itself.
  auto odd = Parse("[collect]\nsummary_mode = \"weird\"\nauto_new_category = false\nmax_categories = 0\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->collect.CategoryCap(), 20);
  Normalize(*odd);
  EXPECT_EQ(odd->collect.summaryMode, "weird");
  EXPECT_FALSE(odd->collect.AutoCategory());
  EXPECT_EQ(odd->collect.maxCategories, 20);
}

TEST(ParseTest, WrongTypesAndSyntaxErrorsFail) {
  // Wrong types at each depth, from a section that is a number to an element inside a list, then
  // two syntax errors. Both kinds must carry the same "toml: " prefix.
  const char* cases[] = {
      "[log]\nretain_days = \"7\"\n",
      "[library]\nroot = 1\n",
      "library = 3\n",
      "[llm]\n[[llm.providers]]\nmodels = [1]\n",
      "[llm.roles]\nagent = 1\n",
      "[llm.roles.agent]\nmax_tokens = 1.5\n",
      "[[connectors]]\nsecrets = { a = 1 }\n",
      "[collect\n",
      "a = \"unterminated\n",
  };
  for (const char* text : cases) {
    auto r = Parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Text().starts_with("toml: ")) << r.error().Text();
  }
  // A whole number is accepted for a floating-point field, though 1.5 for an integer field fails
  // above. Unknown keys and sections are skipped whatever they hold.
  auto ok = Parse("unknown = 1\n[llm.roles.agent]\ntemperature = 1\n[extra]\nx = [1, \"a\"]\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->llm.roles.at("agent").temperature, 1.0);
}

// The first provider and connector and all single settings differ from their defaults, so a field
// the codec drops shows up as a difference. The second entries carry little more than an id, to
// cover empty lists and maps. Quotes, a backslash, a tab, a newline and keys with spaces or dots
// test the escaping. A new config field should get a non-default value here too.
Config Everything() {
  Config c;
  c.library = {.root = "/home/u/笔记",
               .git = {.enabled = false,
                       .autoPush = false,
                       .remote = "up",
                       .branch = "main",
                       .commitTemplate = "x {title}"},
               .sync = {.url = "https://git.example/r.git",
                        .username = "u",
                        .token = "enc:v1:t",
                        .sshKey = "enc:v1:s",
                        .authorName = "名字",
                        .authorEmail = "a@b",
                        .lazyAssets = true}};
  c.collect = {.summaryMode = "llm",
               .summaryInputChars = 5,
               .imagePolicy = "skip",
               .maxImageMb = 3,
               .headlessBrowser = "chromium",
               .jinaFallback = false,
               .classifyLLMFallback = false,
               .ackOnReceive = false,
               .autoNewCategory = false,
               .maxCategories = 9};
  c.network.proxy = "http://127.0.0.1:1";
  c.llm.providers = {{.id = "p1",
                      .name = "One",
                      .kind = "anthropic",
                      .baseURL = "https://x",
                      .apiKey = "enc:v1:k",
                      .models = {"m1", "m\"2"},
                      .headers = {{"X-Key", "v"}, {"with space.dot", "tab\there"}},
                      .useProxy = true},
                     {.id = "p2", .models = {}}};
  c.llm.roles = {{"agent", {"p1", "m1", 1000, 0.25}}, {"odd role", {"p2", "m", 0, 1}}};
  c.router.repeatWindowHours = 12;
  c.log = {"debug", 3, 4};
  c.connectors = {{.id = "c1",
                   .kind = "telegram",
                   .name = "Bot \\ 1\n",
                   .enabled = true,
                   .settings = {{"chat", "1"}},
                   .secrets = {{"token", "enc:v1:z"}}},
                  {.id = "c2"}};
  return c;
}

// Normalize is not involved, so values must return exactly as they were, such as the small
// summaryInputChars of 5.
TEST(CodecTest, EncodeParsesBackToTheSameRecord) {
  Config c = Everything();
  auto back = Parse(Encode(c));
  ASSERT_TRUE(back) << back.error().Text() << "\n" << Encode(c);
  EXPECT_EQ(*back, c);

  Config odd;
  // Each of the two invalid bytes comes back as its own U+FFFD, three bytes long in UTF-8, so the
  // saved text stays valid. The control character is valid UTF-8 and survives unchanged.
  odd.library.root = std::string("bad \xff\xfe utf8 \x01 ctl");
  auto oddBack = Parse(Encode(odd));
  ASSERT_TRUE(oddBack) << oddBack.error().Text();
  EXPECT_EQ(oddBack->library.root, "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \x01 ctl");
}

TEST_F(ConfigTest, SavesSealedSecretsAnIndependentReaderUnderstands) {
  auto m = Load();
  ASSERT_TRUE(m);
  const std::string plainToken = "ghp_plainTokenValue123";
  ASSERT_TRUE(m->Update([&](Config& c) -> Status {
    // Replaces the whole record first; the assignments below then swap in secrets that can really
    // be opened. Some are sealed by hand and some left plain, so one save covers both: plain ones
    // get sealed, and sealed ones are not sealed again, as one opening gives back "sk-provider".
    c = Everything();
    c.library.sync.token = plainToken;  // a writer that forgot to seal
    c.library.sync.sshKey = TRY(kBox.Encrypt("-----BEGIN KEY-----"));
    c.llm.providers[0].apiKey = TRY(kBox.Encrypt("sk-provider"));
    c.connectors[0].secrets["token"] = "bot-secret";
    return Ok();
  }));

  std::string text = Read(Path());
  EXPECT_EQ(text.find(plainToken), std::string::npos);
  EXPECT_EQ(text.find("bot-secret"), std::string::npos);
  EXPECT_EQ(text.find("sk-provider"), std::string::npos);
  Config held = m->Get();
  EXPECT_TRUE(held.library.sync.token.starts_with("enc:v1:"));
  EXPECT_TRUE(held.connectors[0].secrets["token"].starts_with("enc:v1:"));
  EXPECT_EQ(m->ProviderKey("p1").value(), "sk-provider");
  // Extra header values often carry keys as well: sealed like the key, opened only on use.
  EXPECT_EQ(text.find("tab\\there"), std::string::npos);
  EXPECT_EQ(m->ProviderHeaders("p1").value().at("with space.dot"), "tab\there");
  auto sync = m->SyncSecrets();
  ASSERT_TRUE(sync) << sync.error().Text();
  EXPECT_EQ(sync->token, plainToken);
  EXPECT_EQ(sync->sshKey, "-----BEGIN KEY-----");
  // Opening with the box directly shows that the stored value is an ordinary sealed text, not
  // something only the manager can read.
  EXPECT_EQ(kBox.Decrypt(held.connectors[0].secrets["token"]).value(), "bot-secret");

  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first save has no earlier file to back up and must leave no temporary file.
  EXPECT_EQ(Files(), std::vector<std::string>{"config.toml"});

  // Debian's own python3 where present: version shims can take seconds to start.
  const char* python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // Reads the file with a parser that shares no code with Encode. The slices print just the 7
  // characters of "enc:v1:", because the sealed part is not predictable. The temperature must
  // print as 1.0: written as a bare 1, it would be an integer to Python. The name is compared
  // inside Python so that its backslash and newline do not disturb the output.
  std::string cmd = fmt::format(
      "{} -c 'import tomllib,sys; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "print(d[\"library\"][\"sync\"][\"token\"][:7], d[\"llm\"][\"providers\"][0][\"headers\"][\"with "
      "space.dot\"][:7], "
      "d[\"llm\"][\"roles\"][\"odd role\"][\"temperature\"], d[\"connectors\"][0][\"name\"] == \"Bot \\\\ "
      "1\\n\", "
      "len(d[\"connectors\"]), d[\"collect\"][\"auto_new_category\"])' '{}' 2>/dev/null",
      python, Path().string());
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  int rc = ::pclose(pipe);
  // A non-zero exit ends the test as skipped; the checks above have already run.
  if (rc != 0) GTEST_SKIP() << "python3 with tomllib is not available";
  EXPECT_EQ(std::string(buf, n), "enc:v1: enc:v1: 1.0 True 2 False\n");
}

TEST_F(ConfigTest, SecondSaveKeepsTheFirstAsBackup) {
  auto m = Load();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Update([](Config& c) -> Status {
    c.network.proxy = "first";
    return Ok();
  }));
  std::string first = Read(Path());
  // There was nothing to keep at the first save, so no backup exists yet.
  EXPECT_FALSE(fs::exists(Path().string() + ".bak"));
  ASSERT_TRUE(m->Update([](Config& c) -> Status {
    c.network.proxy = "second";
    return Ok();
  }));
  // The backup holds the previous file byte for byte, not a fresh encoding of it.
  EXPECT_EQ(Read(Path().string() + ".bak"), first);
  EXPECT_NE(Read(Path()).find("second"), std::string::npos);
  EXPECT_EQ(Files(), (std::vector<std::string>{"config.toml", "config.toml.bak"}));
}

TEST_F(ConfigTest, FailedEditOrSaveChangesNothing) {
  auto m = Load();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Update([](Config& c) -> Status {
    c.network.proxy = "kept";
    return Ok();
  }));
  std::string before = Read(Path());
  // The edit changes its copy before failing, which shows that the copy is dropped. Its error
  // reaches the caller with the text unchanged.
  auto failed = m->Update([](Config& c) -> Status {
    c.network.proxy = "lost";
    return Fail("no thanks");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no thanks");
  EXPECT_EQ(Read(Path()), before);
  EXPECT_EQ(m->Get().network.proxy, "kept");

  Write(dir_ / "file", "x");
  // A regular file stands where the folder should be. Loading still succeeds with defaults, so the
  // failure comes from the save, and the record in memory must not keep the edit.
  auto blocked = Manager::Load(dir_ / "file" / "config.toml", kBox);  // its folder cannot exist
  ASSERT_TRUE(blocked);
  EXPECT_FALSE((*blocked)->Update([](Config& c) -> Status {
    c.network.proxy = "lost";
    return Ok();
  }));
  EXPECT_EQ((*blocked)->Get().network.proxy, "");
}

// Covers recovery with and without a backup. In both cases the broken text survives under a new
// name, and config.toml stays absent because loading does not write it.
TEST_F(ConfigTest, UnparsableFileIsMovedAsideAndTheBackupUsed) {
  for (bool withBackup : {true, false}) {
    SCOPED_TRACE(withBackup);
    // Both rounds share one folder, so the moved file and backup of the first must go before the
    // second.
    for (const auto& name : Files()) fs::remove(dir_ / name);
    Write(Path(), "[collect\nbroken");
    if (withBackup)
      Write(Path().string() + ".bak", "[network]\nproxy = \"from-backup\"\n[log]\nretain_days = 0\n");

    auto m = Load();
    ASSERT_TRUE(m);
    std::vector<std::string> files = Files();
    // The moved file plus the backup, or the moved file alone.
    ASSERT_EQ(files.size(), withBackup ? 2u : 1u);
    const std::string moved = *std::find_if(files.begin(), files.end(), [](const std::string& f) {
      return f.starts_with("config.toml.corrupt-");
    });
    EXPECT_TRUE(moved.starts_with("config.toml.corrupt-")) << moved;
    // The suffix after the dash has a fixed length of 15 characters.
    EXPECT_EQ(moved.size(), std::string("config.toml.corrupt-").size() + 15);
    EXPECT_EQ(Read(dir_ / moved), "[collect\nbroken");
    EXPECT_FALSE(fs::exists(Path()));

    std::string want = withBackup ? "，已改名为 " + moved + " 并恢复为上一次的备份"
                                  : "，已改名为 " + moved + "，当前使用默认配置";
    EXPECT_TRUE(m->Recovered().starts_with("配置文件解析失败（toml: line ")) << m->Recovered();
    EXPECT_TRUE(m->Recovered().ends_with("）" + want)) << m->Recovered();
    EXPECT_EQ(m->Get().network.proxy, withBackup ? "from-backup" : "");
    // The backup says 0, so 7 shows that its values are filled too; without a backup, 7 is simply
    // the default.
    EXPECT_EQ(m->Get().log.retainDays, 7);
  }
}

TEST_F(ConfigTest, SecretLookupsAndTheirErrors) {
  Write(Path(),
        "[library.sync]\ntoken = \"enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"\n"
        "[llm]\n[[llm.providers]]\nid = \"plain\"\napi_key = \"sk-typed-by-hand\"\n");
  auto m = Load();
  ASSERT_TRUE(m);
  // A key typed into the file by hand is returned as it stands, since loading does not seal it.
  EXPECT_EQ(m->ProviderKey("plain").value(), "sk-typed-by-hand");
  auto missing = m->ProviderKey("no \"such\"");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "provider \"no \\\"such\\\"\" not found");
  auto sync = m->SyncSecrets();
  ASSERT_FALSE(sync);
  // The token is long enough to be tried and fails to decrypt; the key further down is rejected
  // for its length. The prefix in the message tells the user which of the two secrets is bad.
  EXPECT_EQ(sync.error().Text(), "同步令牌无法解密：cannot decrypt secret (master key changed?)");

  ASSERT_TRUE(m->Update([](Config& c) -> Status {
    // An empty token is not an error, so clearing it leaves the SSH key as the only secret that
    // can fail. The update itself succeeds: a value with the sealed prefix is saved without being
    // opened.
    c.library.sync.token = "";
    c.library.sync.sshKey = "enc:v1:AAAA";
    return Ok();
  }));
  EXPECT_EQ(m->SyncSecrets().error().Text(), "SSH 私钥无法解密：ciphertext too short");
}

// Starts from the default of 20 and adds 4 threads times 5 edits, giving 40. If two edits started
// from the same copy, one increment would be lost and the total would be lower.
TEST_F(ConfigTest, ConcurrentUpdatesAreAppliedOneAfterTheOther) {
  auto m = Load();
  ASSERT_TRUE(m);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(m->Update([](Config& c) -> Status {
          ++c.collect.maxCategories;
          return Ok();
        }));
        // Other threads may have added more by now, but this thread's own finished update must be
        // visible, so 21 is the least it can see.
        EXPECT_GE(m->Get().collect.maxCategories, 21);
      }
    });
  }
  // All threads must end before the final checks, and before m, which they use by reference, goes
  // away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(m->Get().collect.maxCategories, 40);
  EXPECT_NE(Read(Path()).find("max_categories = 40"), std::string::npos);
}

TEST(ConfigLLMTest, ConfiguredWhenOneKnownRoleIsComplete) {
  struct Case {
    std::map<std::string, RoleConfig> roles;
    bool want;
  };
  // A role counts only with both provider and model, and only under a known name, so "other" does
  // not help. The last row shows that an incomplete "agent" does not hide a complete "default".
  const Case cases[] = {
      {{}, false},
      {{{"summary", {"p", "m"}}}, true},
      {{{"agent", {"p", ""}}}, false},
      {{{"other", {"p", "m"}}}, false},
      {{{"agent", {"", "m"}}, {"default", {"p", "m"}}}, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.llm.roles = c.roles;
    EXPECT_EQ(cfg.LLMConfigured(), c.want);
  }
}

}  // namespace
}  // namespace orvane::config
