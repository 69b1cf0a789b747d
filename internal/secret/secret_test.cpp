/*
 * Covers the base64 form, sealing and opening, the search for the master key, and the key store
 * that runs an outside program. Open is driven with a scripted store, a temporary directory and a
 * controlled environment variable, so the machine's own key store and key file stay out of the
 * tests. The resulting key is never read directly: a probe sealed under a known key shows which
 * one the Box holds. The program-based store is run against a small shell script that replays
 * prepared answers and records its arguments and input.
 */
#include "secret/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>

#include "base/file.h"
#include "testkit/testkit.h"

namespace orvane::secret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Raw 32-byte keys. In the Open table the store's key is A and the key file's is B, so the key in
// use tells its source.
const std::string kKeyA(32, 'a');
const std::string kKeyB(32, 'b');

using testkit::TempDir;

// Sets the variable, or clears it for null, and puts the earlier state back at the end of the
// scope. Open looks at this variable first, so a value left over from the shell or another test
// would bypass everything else.
class EnvKey {
 public:
  explicit EnvKey(const char* value) {
    // Copied at once, because the pointer from getenv may become invalid with the setenv below.
    if (const char* old = std::getenv("ORVANE_MASTER_KEY")) old_ = old;
    if (value)
      ::setenv("ORVANE_MASTER_KEY", value, 1);
    else
      ::unsetenv("ORVANE_MASTER_KEY");
  }
  ~EnvKey() {
    if (old_)
      ::setenv("ORVANE_MASTER_KEY", old_->c_str(), 1);
    else
      ::unsetenv("ORVANE_MASTER_KEY");
  }

 private:
  // Empty optional means the variable was not set, which is restored by unsetting it and not by an
  // empty value.
  std::optional<std::string> old_;
};

// True when the box opens a value sealed under the given key.
bool Uses(const Box& box, const std::string& key) {
  // Opening succeeds only under the key that sealed the probe, since any other fails the tag
  // check.
  auto sealed = NewBox(key).Encrypt("probe");
  auto opened = box.Decrypt(*sealed);
  return opened && *opened == "probe";
}

TEST(Base64Test, StandardAlphabetWithFill) {
  // One, two and three bytes cover both fill lengths and none; the last row covers bytes above
  // 0x7f and the "/" character.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(EncodeBase64(plain), text);
    EXPECT_EQ(DecodeBase64(text).value(), plain);
  }
  // In order: a short group, fill where a second data character is needed, fill before the last
  // group, a character outside the alphabet, a newline that makes the length 5, and leading fill.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm-v", "Zm9v\n", "=Zm9"}) {
    auto r = DecodeBase64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("illegal base64 data at input byte ")) << bad;
  }
}

TEST(BoxTest, SealsAndOpens) {
  Box box = NewBox(kKeyA);
  EXPECT_EQ(box.Encrypt("").value(), "");
  auto a = box.Encrypt("秘密 token");
  auto b = box.Encrypt("秘密 token");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("enc:v1:"));
  size_t n = std::string("秘密 token").size();
  // 7 is the prefix and 28 the nonce plus tag. The text has 12 bytes, so 40 bytes are encoded as
  // 14 groups of 4, and the whole value has 63 characters.
  EXPECT_EQ(a->size(), 7 + 4 * ((28 + n + 2) / 3));
  EXPECT_EQ(box.Encrypt(*a).value(), *a);
  EXPECT_EQ(box.Decrypt(*a).value(), "秘密 token");
  EXPECT_EQ(box.Decrypt(*b).value(), "秘密 token");
  EXPECT_EQ(box.Decrypt("plain").value(), "plain");
  EXPECT_EQ(box.Decrypt("").value(), "");
}

TEST(BoxTest, DecryptFailures) {
  Box box = NewBox(kKeyA);
  std::string sealed = *box.Encrypt("x");
  std::string tampered = sealed;
  // Index 7 is the first base64 character, so index 10 lies in the nonce. Swapping one letter for
  // another keeps the base64 valid, so the failure has to come from the tag check.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  // 20 bytes hold a nonce but no complete tag, while "AAAA" decodes to 3 bytes, less than a nonce.
  // The position in the base64 error counts from after the prefix.
  const std::pair<std::string, std::string> cases[] = {
      {*NewBox(kKeyB).Encrypt("x"), "cannot decrypt secret (master key changed?)"},
      {tampered, "cannot decrypt secret (master key changed?)"},
      {"enc:v1:" + EncodeBase64(std::string(20, 'n')), "cannot decrypt secret (master key changed?)"},
      {"enc:v1:AAAA", "ciphertext too short"},
      {"enc:v1:!!!!", "illegal base64 data at input byte 0"},
  };
  for (const auto& [text, want] : cases) {
    auto r = box.Decrypt(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
}

// A key store that answers from a script of outcomes and records what it was asked. Once the
// script runs out it holds what was stored last, or nothing.
class ScriptedStore : public KeyStore {
 public:
  // Taken from the front, one for each load.
  std::deque<Loaded> loads;
  Store storeOutcome = Store::Failed;
  int loadCalls = 0;
  std::vector<std::string> stored;

  Loaded KeychainLoad() override {
    ++loadCalls;
    if (loads.empty()) {
      if (stored.empty()) return {Load::Absent, {}};
      return {Load::Found, *DecodeBase64(stored.back())};
    }
    Loaded next = loads.front();
    loads.pop_front();
    return next;
  }
  Store KeychainStore(const std::string& base64Key) override {
    // Recorded whatever the outcome, so a test can compare a refused key with what was written to
    // the key file.
    stored.push_back(base64Key);
    return storeOutcome;
  }
};

TEST(OpenTest, EnvironmentKeyWinsAndIsNeverSecondGuessed) {
  TempDir dir;
  ScriptedStore store;
  {
    EnvKey env(("  " + EncodeBase64(kKeyA) + "\n").c_str());
    auto box = Open(dir.Path() / "master.key", {}, {.keyStore = &store});
    ASSERT_TRUE(box) << box.error().Text();
    EXPECT_TRUE(Uses(*box, kKeyA));
  }
  {
    // Correct base64 of 16 bytes, so only the length check can reject it.
    EnvKey env(EncodeBase64(std::string(16, 'k')).c_str());
    auto box = Open(dir.Path() / "master.key", {}, {.keyStore = &store});
    ASSERT_FALSE(box);
    EXPECT_EQ(box.error().Text(), "ORVANE_MASTER_KEY must be base64 of 32 bytes");
  }
  // Covers both blocks above: neither a good nor a bad environment key lets Open ask the store or
  // write a file.
  EXPECT_EQ(store.loadCalls, 0);
  EXPECT_FALSE(fs::exists(dir.Path() / "master.key"));
}

TEST(OpenTest, KeyStoreAndKeyFileOutcomes) {
  using L = KeyStore::Load;
  using S = KeyStore::Store;
  // Without this, a key in the surrounding environment would decide every case.
  EnvKey env(nullptr);
  const std::string fileKey = EncodeBase64(kKeyB) + "\n";
  struct Case {
    const char* name;
    std::vector<KeyStore::Loaded> loads;
    S storeOutcome;
    std::optional<std::string> file;  // key file before Open
    std::string wantError;            // empty: Open succeeds
    // FromStore expects key A, FromFile key B, and New the key that was handed to the store. It is
    // not looked at when an error is expected.
    enum { FromStore, FromFile, New } wantKey;
    bool wantFileWritten;
    // A second load is either the retry after Unavailable or the read-back after storing; one load
    // means neither took place.
    int wantLoads;
  };
  // In "store keeps the new key" the script holds a single load, so the read-back gets what was
  // just stored and no file is written. When the read-back differs, the new key must go to the
  // file instead. "Unavailable twice" succeeds or fails only by whether a valid file exists.
  const Case cases[] = {
      {"found", {{L::Found, kKeyA}}, S::Failed, fileKey, "", Case::FromStore, false, 1},
      {"absent, valid file", {{L::Absent, ""}}, S::Failed, "  " + fileKey, "", Case::FromFile, false, 1},
      {"unavailable then found",
       {{L::Unavailable, ""}, {L::Found, kKeyA}},
       S::Failed,
       std::nullopt,
       "",
       Case::FromStore,
       false,
       2},
      {"unavailable twice, valid file",
       {{L::Unavailable, ""}, {L::Unavailable, ""}},
       S::Failed,
       fileKey,
       "",
       Case::FromFile,
       false,
       2},
      {"unavailable twice, no file",
       {{L::Unavailable, ""}, {L::Unavailable, ""}},
       S::Stored,
       std::nullopt,
       "系统密钥存储暂时不可用（macOS 钥匙串可能已锁定或需要授权；Windows "
       "上则是当前账户无法解密主密钥文件），"
       "为避免丢失已加密的凭据，本次不会创建新的主密钥；请解锁后重试",
       Case::New,
       false,
       2},
      {"absent, store keeps the new key",
       {{L::Absent, ""}},
       S::Stored,
       std::nullopt,
       "",
       Case::New,
       false,
       2},
      {"absent, store refuses", {{L::Absent, ""}}, S::Failed, std::nullopt, "", Case::New, true, 1},
      {"absent, stored key reads back different",
       {{L::Absent, ""}, {L::Found, kKeyA}},
       S::Stored,
       std::nullopt,
       "",
       Case::New,
       true,
       2},
      {"absent, damaged file is replaced",
       {{L::Absent, ""}},
       S::Failed,
       "not a key\n",
       "",
       Case::New,
       true,
       1},
      {"duplicate, readable",
       {{L::Absent, ""}, {L::Found, kKeyA}},
       S::Duplicate,
       std::nullopt,
       "",
       Case::FromStore,
       false,
       2},
      {"duplicate, unreadable",
       {{L::Absent, ""}, {L::Unavailable, ""}},
       S::Duplicate,
       std::nullopt,
       "系统密钥存储里已有主密钥但暂时无法读取，请稍后重试",
       Case::New,
       false,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path keyFile = dir.Path() / "master.key";
    if (c.file) {
      ASSERT_TRUE(WriteFileAtomic(keyFile, *c.file));
    }
    ScriptedStore store;
    store.loads.assign(c.loads.begin(), c.loads.end());
    store.storeOutcome = c.storeOutcome;
    // No delay, since the default would pause a full second in each case that retries.
    auto box = Open(keyFile, {}, {.keyStore = &store, .retryDelay = 0ms});
    EXPECT_EQ(store.loadCalls, c.wantLoads);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(box);
      EXPECT_EQ(box.error().Text(), c.wantError);
      // A failed Open must not leave a new key file behind.
      EXPECT_EQ(fs::exists(keyFile), c.file.has_value());
      continue;
    }
    ASSERT_TRUE(box) << box.error().Text();
    if (c.wantKey == Case::FromStore) {
      EXPECT_TRUE(Uses(*box, kKeyA));
    } else if (c.wantKey == Case::FromFile) {
      EXPECT_TRUE(Uses(*box, kKeyB));
    } else {
      // Exactly one key may be offered to the store, and the Box must run under that same key.
      ASSERT_EQ(store.stored.size(), 1u);
      EXPECT_TRUE(Uses(*box, *DecodeBase64(store.stored[0])));
    }
    auto text = ReadFile(keyFile);
    if (c.wantFileWritten) {
      ASSERT_TRUE(text);
      // File and store get the same text; the file only adds a newline.
      EXPECT_EQ(*text, store.stored.at(0) + "\n");
      struct stat st {};
      ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
      // The mask drops the file type bits; what remains must allow the owner alone to read and
      // write.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else if (c.file) {
      // A key file that was not replaced must keep its exact content, surrounding spaces included.
      EXPECT_EQ(text.value_or(""), *c.file);
    } else {
      EXPECT_FALSE(text);
    }
  }
}

TEST(OpenTest, KeyFileThatCannotBeWrittenFailsOpen) {
  EnvKey env(nullptr);
  TempDir dir;
  ScriptedStore store;
  // The parent directory does not exist and the store refuses by default, so the new key has
  // nowhere to go and Open must fail rather than return a key that would be lost.
  auto box = Open(dir.Path() / "missing" / "master.key", {}, {.keyStore = &store});
  ASSERT_FALSE(box);
  EXPECT_TRUE(box.error().Text().starts_with("write master key: ")) << box.error().Text();
}

// A stand-in for secret-tool: answers lookups from files beside it and records its arguments
// and standard input.
class FakeSecretTool {
 public:
  FakeSecretTool() {
    program_ = dir_.Path() / "secret-tool";
    // The script finds its answer files through its own path. Arguments are appended, so they pile
    // up over calls, while standard input overwrites the last record. Mode 0700 makes it
    // executable.
    EXPECT_TRUE(WriteFileAtomic(program_, R"sh(#!/bin/sh
d=$(dirname "$0")
echo "$@" >> "$d/argv"
case "$1" in
  lookup) cat "$d/lookup.out" 2>/dev/null; cat "$d/lookup.err" >&2 2>/dev/null; exit "$(cat "$d/lookup.rc")" ;;
  store) cat > "$d/stdin"; exit "$(cat "$d/store.rc")" ;;
esac
exit 2
)sh",
                                0700));
    // The default is a lookup that finds nothing: no output and exit code 1.
    Lookup("", "", 1);
    Set("store.rc", "0");
  }
  void Lookup(const std::string& out, const std::string& err, int rc) {
    Set("lookup.out", out);
    Set("lookup.err", err);
    Set("lookup.rc", std::to_string(rc));
  }
  void Set(const std::string& name, const std::string& text) {
    EXPECT_TRUE(WriteFileAtomic(dir_.Path() / name, text));
  }
  std::string Read(const std::string& name) const { return ReadFile(dir_.Path() / name).value_or(""); }
  std::string Program() const { return program_.string(); }

 private:
  TempDir dir_;
  fs::path program_;
};

TEST(SecretToolTest, LookupOutcomes) {
  FakeSecretTool tool;
  SecretToolKeyStore store(tool.Program());
  using L = KeyStore::Load;
  // With exit code 1 the error text decides: no text, no session bus or no secrets service is
  // Absent, while other errors are Unavailable. The two "Failed to execute" programs show that the
  // program's name matters, and the "?" row that its quotes do not. Exit code 0 with a key of the
  // wrong length is Unavailable, so Open would not make a new key over it.
  struct Case {
    std::string out, err;
    int rc;
    L want;
  } const cases[] = {
      {EncodeBase64(kKeyA) + "\n", "", 0, L::Found},
      {"", "", 1, L::Absent},
      {"", "secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY\n", 1, L::Absent},
      {"", "secret-tool: The name org.freedesktop.secrets was not provided by any .service files\n", 1,
       L::Absent},
      // An X display without a session bus and without dbus-launch to start one.
      {"",
       "secret-tool: Failed to execute child process \u201cdbus-launch\u201d (No such file or directory)\n",
       1, L::Absent},
      {"", "secret-tool: Failed to execute child process ?dbus-launch? (No such file or directory)\n", 1,
       L::Absent},
      {"",
       "secret-tool: Failed to execute child process \u201cgnome-keyring\u201d (No such file or directory)\n",
       1, L::Unavailable},
      {"", "secret-tool: Cannot create an item in a locked collection\n", 1, L::Unavailable},
      {EncodeBase64("short"), "", 0, L::Unavailable},
      {"", "", 3, L::Unavailable},
  };
  for (const auto& c : cases) {
    tool.Lookup(c.out, c.err, c.rc);
    auto got = store.KeychainLoad();
    EXPECT_EQ(got.outcome, c.want) << c.out << c.err << c.rc;
    if (c.want == L::Found) {
      EXPECT_EQ(got.key, kKeyA);
    }
  }
  // Every lookup appended a line, so only the first is compared.
  EXPECT_EQ(tool.Read("argv").substr(0, tool.Read("argv").find('\n')),
            "lookup service dhj.jaustd.bpakdl-jow account orvane");
  // A program that cannot be found also counts as Absent, which lets the key file take over.
  EXPECT_EQ(SecretToolKeyStore((fs::temp_directory_path() / "no-such-tool").string()).KeychainLoad().outcome,
            L::Absent);
}

TEST(SecretToolTest, StoreHandsTheKeyOnStandardInputAndNeverOverwrites) {
  FakeSecretTool tool;
  SecretToolKeyStore store(tool.Program());
  const std::string text = EncodeBase64(kKeyA);
  EXPECT_EQ(store.KeychainStore(text), KeyStore::Store::Stored);
  EXPECT_EQ(tool.Read("stdin"), text);
  // Process arguments can be seen by other processes, so the key may travel only through standard
  // input.
  EXPECT_EQ(tool.Read("argv").find(text), std::string::npos);

  tool.Set("store.rc", "1");
  EXPECT_EQ(store.KeychainStore(text), KeyStore::Store::Failed);
  tool.Lookup(EncodeBase64(kKeyB), "", 0);
  // A marker: a store call would overwrite this file, so finding it unchanged proves that the
  // existing key was noticed before any write.
  tool.Set("stdin", "untouched");
  EXPECT_EQ(store.KeychainStore(text), KeyStore::Store::Duplicate);
  EXPECT_EQ(tool.Read("stdin"), "untouched");
}

}  // namespace
}  // namespace orvane::secret
