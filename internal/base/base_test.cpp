/*
 * Checks the base helpers: error chains, contexts, file writing and removal, and UTF-8 decoding.
 * The file tests work in folders named after the process id, so runs side by side do not collide,
 * and delete them at the end. Where a file is let go of in the background, the test polls up to a
 * time limit and then checks once more.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/utf8.h"
#include "testkit/patience.h"

namespace orvane {
namespace {

// Errors are matched by this object's identity; its text serves the message alone.
inline constexpr ErrorKind ErrGone{"gone"};

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail("odd value {}", v);
  return v / 2;
}

// The first step passes its error on unchanged and the second adds a prefix, so the text shows
// which step failed.
Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY_WRAP(Half(h), "quarter of {}", v);
}

// Each Wrap puts its text in front, so the outermost prefix reads first and the original error
// last.
TEST(Error, ChainTextAndIdentity) {
  Error base(ErrGone);
  Error wrapped = Wrap(Wrap(base, "open {}", "/x"), "load");
  EXPECT_EQ(wrapped.Text(), "load: open /x: gone");
  EXPECT_TRUE(IsError(wrapped, ErrGone));
  // Same text, different identity: never equal by text.
  EXPECT_FALSE(IsError(Error("gone"), ErrGone));
  EXPECT_EQ(fmt::format("{}", wrapped), "load: open /x: gone");
}

// 8 halves to 4 and then 2. 3 fails in the first step, without a prefix; 6 becomes 3 and fails in
// the second, with one.
TEST(Error, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(3).error().Text(), "odd value 3");
  EXPECT_EQ(Quarter(6).error().Text(), "quarter of 6: odd value 3");
}

// The grandchild has an hour left, so it can be done only through its parent's cancel, and it must
// report that as canceled, not as a deadline passed.
TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(std::chrono::hours(1));
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(IsError(grandchild.Err().error(), ErrCanceled));
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineIsTheShorterOne) {
  Context outer = Context().WithTimeout(std::chrono::milliseconds(20));
  // Asking for an hour cannot extend the 20 ms of the outer context. The five-second sleep below
  // therefore ends early and returns false.
  Context inner = outer.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  EXPECT_FALSE(inner.SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(IsError(inner.Err().error(), ErrDeadlineExceeded));
}

TEST(Context, MarksAreInherited) {
  // The mark is the address of this variable; its value plays no part.
  static const char kMark = 0;
  Context marked = Context().WithMark(&kMark);
  EXPECT_TRUE(marked.WithTimeout(std::chrono::seconds(1)).HasMark(&kMark));
  EXPECT_FALSE(Context().HasMark(&kMark));
}

TEST(Context, SleepWakesOnCancel) {
  Context ctx = Context().WithCancel();
  // Declared after ctx, so it is joined before the context it refers to goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(30)));
}

TEST(File, AtomicWriteReplacesWithMode) {
  auto dir = std::filesystem::temp_directory_path() / ("orvane-base-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "f.txt";
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  // The second write must replace both the content and the mode of the first.
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0640));
  EXPECT_EQ(ReadFile(path).value(), "two");
  // A large file is held in about its own size, not in the buffer grown to find its end.
  std::string large(3 << 20, 'x');
  ASSERT_TRUE(WriteFileAtomic(dir / "large", large));
  auto read = ReadFile(dir / "large");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, large);
  // The file is 3 MiB; a buffer grown by doubling could keep far more capacity than that, while 64
  // bytes allow for rounding.
  EXPECT_LE(read->capacity(), large.size() + 64);
  std::filesystem::remove(dir / "large");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // "large" is gone by now, so f.txt is the one entry expected; a leftover temporary file would
  // make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temp left
  EXPECT_EQ(ReadFile(dir / "missing").error().Text(),
            "open " + (dir / "missing").string() + ": no such file or directory");
  // The write does not create missing parent folders.
  EXPECT_FALSE(WriteFileAtomic(dir / "no" / "such", "x"));
  std::filesystem::remove_all(dir);
}

// Whether a descriptor of this process still holds a file removed from path.
bool HeldOpen(const std::filesystem::path& path) {
  // Linux shows the descriptor of a removed file as a link to its old path plus " (deleted)". A
  // descriptor closed during the walk gives a read error and an empty path, which does not match.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link;
    if (std::filesystem::read_symlink(it->path(), link).string() == path.string() + " (deleted)") return true;
  }
  return false;
}

TEST(File, RemoveLaterTakesTheNameAtOnceAndLetsGoOfTheFile) {
  auto dir = std::filesystem::temp_directory_path() / ("orvane-base-rm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(WriteFileAtomic(dir / "large", std::string(1 << 20, 'x')));
  ASSERT_TRUE(WriteFileAtomic(dir / "target", "kept"));
  std::filesystem::create_symlink(dir / "target", dir / "link");

  RemoveLater(dir / "large");
  // The name must be gone as soon as the call returns; the open file behind it may take longer,
  // hence the wait below.
  EXPECT_FALSE(std::filesystem::exists(dir / "large"));
  auto until = std::chrono::steady_clock::now() + testkit::kPatience;
  while (HeldOpen(dir / "large") && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Asked again because the loop also ends when time runs out.
  EXPECT_FALSE(HeldOpen(dir / "large"));

  RemoveLater(dir / "link");  // the link goes, not what it points to
  // symlink_status looks at the link itself, where a plain exists() would follow it to the target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "link")));
  EXPECT_EQ(ReadFile(dir / "target").value(), "kept");
  // Removing a path that does not exist must pass quietly.
  RemoveLater(dir / "missing");
  std::filesystem::remove_all(dir);
}

// A large file is synced part by part on a thread of its own while it is written, through a move
// of the file being written; the file it replaces is let go of once it is in place.
TEST(File, ALargeFileWrittenInPiecesIsPlacedWholeAndWhatItReplacesLetGoOf) {
  auto dir = std::filesystem::temp_directory_path() / ("orvane-base-large-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "large";
  ASSERT_TRUE(WriteFileAtomic(path, std::string(2 << 20, 'o')));

  std::string want;
  auto file = AtomicFile::Create(path);
  ASSERT_TRUE(file);
  // Holds the writer from the middle of the loop on, so the move happens while data is still being
  // written.
  std::optional<AtomicFile> moved;
  // 80 pieces of 64 KiB make 5 MiB, replacing an old file of 2 MiB. The letter changes with each
  // piece, so a lost or swapped neighbour shows in the comparison.
  for (int i = 0; i < 80; ++i) {
    std::string piece(64 << 10, static_cast<char>('a' + i % 26));
    want += piece;
    // By now 40 pieces, or 2.5 MiB, went through the first object; this piece and the rest go
    // through the new one.
    if (i == 40) moved.emplace(std::move(*file));
    ASSERT_TRUE((moved ? *moved : *file).Write(piece));
  }
  ASSERT_TRUE(moved->Commit());
  EXPECT_FALSE(file->Commit());  // the moved-from file has nothing left to place
  EXPECT_EQ(ReadFile(path).value(), want);

  auto until = std::chrono::steady_clock::now() + testkit::kPatience;
  while (HeldOpen(path) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Concerns the replaced file: its name now belongs to the new one, so a descriptor still on the
  // old content would read as deleted.
  EXPECT_FALSE(HeldOpen(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temp left
  std::filesystem::remove_all(dir);
}

// A broken sequence yields one U+FFFD per byte, not one for the whole: the cut-short E4 B8 gives
// two, and in "\xE4x" the x survives.
TEST(UTF8, DecodesWellFormedAndReplacesEachBrokenByte) {
  struct Case {
    std::string in;
    std::u32string want;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", U"a\u00E9\u4E2D\U0001F600"},
      {"\xEF\xBF\xBD", U"\uFFFD"},                        // a real U+FFFD, three bytes
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},            // overlong, three bytes
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE4\xB8", U"\uFFFD\uFFFD"},                      // cut short by the end
      {"\xE4x", U"\uFFFDx"},                              // cut short by another character
      {"\x80\xFF", U"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    std::u32string got;
    std::string again;
    // There is no increment here: Next moves i past what it decoded, and must advance on broken
    // bytes too or the loop would not end.
    for (size_t i = 0; i < c.in.size();) {
      char32_t cp = utf8::Next(c.in, i);
      got += cp;
      utf8::Append(again, cp);
    }
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(utf8::Count(c.in), c.want.size()) << c.in;
    // Replaced bytes are written back as the three bytes of U+FFFD, so the input can be recovered
    // only when nothing was replaced.
    if (c.want.find(utf8::kReplacement) == std::u32string::npos) {
      EXPECT_EQ(again, c.in);
    }
  }
}

TEST(UTF8, LastCharacterAndOffsets) {
  EXPECT_EQ(utf8::DecodeLast("ab\xE4\xB8\xAD").cp, U'\u4E2D');
  EXPECT_EQ(utf8::DecodeLast("ab\xE4\xB8\xAD").len, 3u);
  // B8 AD are continuation bytes without a lead byte, so just the final byte is taken, as one
  // replacement of length 1.
  EXPECT_EQ(utf8::DecodeLast("a\xB8\xAD").cp, utf8::kReplacement);
  EXPECT_EQ(utf8::DecodeLast("a\xB8\xAD").len, 1u);
  // Three characters in five bytes: a three-byte one, a stray 0x80 counted as one, and z. They
  // start at 0, 3 and 4; index 9 lies past the end and gives the size, 5.
  std::string s = "\xE4\xB8\xAD\x80z";
  EXPECT_EQ(utf8::OffsetOf(s, 0), 0u);
  EXPECT_EQ(utf8::OffsetOf(s, 1), 3u);
  EXPECT_EQ(utf8::OffsetOf(s, 2), 4u);
  EXPECT_EQ(utf8::OffsetOf(s, 9), s.size());
}

}  // namespace
}  // namespace orvane
