// What the package's tests share: git run on a repository, and files written and read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"

namespace orvane::gitx {

// git in dir; its trimmed output. A failure fails the test unless allowed.
inline std::string Git(const std::filesystem::path& dir, std::vector<std::string> args,
                       bool mustSucceed = true) {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // The identity is passed on each call because the two variables above shut out the user's and
  // the system's configuration, where a commit would otherwise find it.
  std::vector<std::string> argv = {
      "git", "-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = RunProcess(Context(), {.argv = argv});
  if (!res) {
    ADD_FAILURE() << res.error().Text();
    return "";
  }
  // A non-zero exit still returns the output; mustSucceed only decides whether it fails the test,
  // while a git that could not be run fails it either way.
  if (mustSucceed && !res->Success()) ADD_FAILURE() << "git " << args.front() << ": " << res->err;
  // Only the end is trimmed: " M a\n" gives " M a", keeping the leading status column.
  std::string out = res->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Replaces any earlier content; binary mode keeps line ends as given.
inline void Write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string Read(const std::filesystem::path& p) { return orvane::ReadFile(p).value_or("<missing>"); }

// cat-file -e answers by exit status alone; false also covers a git that could not be run.
inline bool HasObject(const std::filesystem::path& dir, const std::string& id) {
  auto res = RunProcess(Context(), {.argv = {"git", "-C", dir.string(), "cat-file", "-e", id}});
  return res && res->Success();
}

inline void ExpectFsck(const std::filesystem::path& dir) {
  auto res = RunProcess(Context(), {.argv = {"git", "-C", dir.string(), "fsck", "--strict"}});
  // ASSERT needs a void function and leaves only this helper, before res is dereferenced.
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->Success()) << res->out << res->err;
}

}  // namespace orvane::gitx
