// A library in a fresh git repository for the tests of writes, with its events recorded.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "library/format/index.h"
#include "library/git_test_util.h"
#include "library/library_impl.h"
#include "library/test_util.h"

namespace orvane::library {

// Gives a test a library opened on a temporary folder, made a git repository first unless the test
// asks for none. The library reports through an event handler that appends to a list under a
// mutex, and tests read that list back by event name. Other checks bypass the library: they run
// git in the folder or load the catalogue file from disk. The handler holds a pointer to this
// object, so the destructor closes the library while the mutex and list still exist.
class TestLibrary {
 public:
  explicit TestLibrary(bool git = true, Engine engine = Engine::Program) : git_(git), engine_(engine) {
    if (git) {
      Git("init -q -b main");
      Git("config user.name tester");
      Git("config user.email tester@example.com");
    }
    Reopen();
  }
  ~TestLibrary() {
    if (lib) lib->Close();
  }

  // Closes the current library before opening the same folder again, so a test can check what
  // survives on disk. Events recorded earlier are kept.
  void Reopen() {
    if (lib) lib->Close();
    bool git = git_;
    Options opts{.onEvent =
                     [this](std::string_view name, const nlohmann::json& data) {
                       std::lock_guard lock(mu_);
                       events_.emplace_back(std::string(name), data);
                     },
                 .git =
                     [git] {
                       config::GitConfig g;
                       g.enabled = git;
                       g.autoPush = false;
                       return g;
                     }};
    UseEngine(opts, engine_);
    auto opened = Open(tmp.Path(), std::move(opts));
    if (!opened)
      ADD_FAILURE() << opened.error().Text();
    else
      lib = *opened;
  }

  const std::filesystem::path& Root() const { return tmp.Path(); }

  // git -C root <args>; its standard output.
  std::string Git(const std::string& args) const {
    // The arguments reach the shell as written, so callers must quote them. Standard error is
    // discarded, and a command that fails before printing gives an empty string.
    std::string cmd = "git -C '" + tmp.Path().string() + "' " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // The files the last commit changed, sorted, and its subject.
  std::vector<std::string> HeadFiles() const {
    // Without rename detection a moved file is listed under both its old and new path.
    return Lines(Git("show --name-only --no-renames --format= HEAD"));
  }
  std::string HeadSubject() const {
    auto lines = Lines(Git("log -1 --format=%s"));
    return lines.empty() ? "" : lines[0];
  }
  int Commits() const { return static_cast<int>(Lines(Git("rev-list --all")).size()); }

  std::vector<nlohmann::json> Events(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, data] : events_) {
      if (n == name) out.push_back(data);
    }
    return out;
  }

  Index Catalogue() const {
    auto index = LoadIndex(tmp.Path() / "collection_index.json");
    if (!index) ADD_FAILURE() << index.error().Text();
    return index ? *index : NewIndex();
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      // Empty lines are skipped and the last line needs no newline: "b\n\na" gives {"a", "b"}.
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      if (nl > start) out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp;
  std::shared_ptr<Library> lib;

 private:
  bool git_;
  Engine engine_;
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

inline NewArticle MakeArticle(std::string title, std::string url, std::string category = "tech") {
  NewArticle a;
  a.title = std::move(title);
  a.url = std::move(url);
  a.category = std::move(category);
  // Reads a.title because the title parameter has already been moved from.
  a.markdown = "# " + a.title + "\n\n正文内容";
  a.summaryMd = "summary";
  a.summary = "一句话";
  a.tags = {"x", "y"};
  return a;
}

}  // namespace orvane::library
