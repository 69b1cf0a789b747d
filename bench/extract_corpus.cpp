// extract-corpus [--out FILE] DIR
//
// Runs article extraction and Markdown conversion, exactly as for a fetched web page, over
// every page under DIR: *.html, *.html.gz, and */source.html (a folder with a source.html is
// one page named after the folder; its other files are not pages). Each page's base address
// is https://example.org/<name>/.
//
// FILE gets one JSON object keyed by page name, with "title", "byline", "articleBody" (the
// text a reader sees of the article's Markdown: no syntax, no link targets) and "markdown"
// (and "error" when extraction failed, "warnings" when it has any). The last
// line printed is {"pages":N,"seconds":S,"pages_per_s":X,"peak_rss_mb":M,"cpu_seconds":C}; the time
// covers extraction and conversion, not reading files or writing the result. C is the CPU time
// the thread spent on the same work, which other load on the machine changes far less than S.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <sys/resource.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "fetch/fetch.h"

namespace fs = std::filesystem;
using orvane::extract::Article;

namespace {

struct PageFile {
  std::string name;
  fs::path path;
};

std::string ReadPlain(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadGzip(const fs::path& p) {
  std::string out;
  gzFile f = gzopen(p.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

bool EndsWith(const std::string& s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<PageFile> FindPages(const fs::path& dir) {
  std::vector<PageFile> pages;
  std::vector<fs::path> folders{dir};
  while (!folders.empty()) {
    fs::path folder = folders.back();
    folders.pop_back();
    if (fs::exists(folder / "source.html") && folder != dir) {
      pages.push_back({folder.filename().string(), folder / "source.html"});
      continue;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::string file = entry.path().filename().string();
      if (entry.is_directory()) {
        folders.push_back(entry.path());
      } else if (EndsWith(file, ".html.gz")) {
        pages.push_back({file.substr(0, file.size() - 8), entry.path()});
      } else if (EndsWith(file, ".html")) {
        pages.push_back({file.substr(0, file.size() - 5), entry.path()});
      }
    }
  }
  std::sort(pages.begin(), pages.end(), [](const PageFile& a, const PageFile& b) { return a.name < b.name; });
  return pages;
}

// The text a reader sees of Markdown: what a CommonMark reader shows, without image alt
// texts and raw HTML tags, with line breaks between blocks.
std::string ReaderText(const std::string& markdown) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "autolink"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  std::string out;
  cmark_iter* it = cmark_iter_new(doc);
  int inImage = 0;
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    cmark_node_type type = cmark_node_get_type(n);
    if (type == CMARK_NODE_IMAGE) {
      inImage += ev == CMARK_EVENT_ENTER ? 1 : -1;
      continue;
    }
    if (inImage > 0) continue;
    std::string_view kind = cmark_node_get_type_string(n);
    if (ev == CMARK_EVENT_ENTER) {
      switch (type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
          out += cmark_node_get_literal(n);
          break;
        case CMARK_NODE_CODE_BLOCK:
          out += cmark_node_get_literal(n);
          out += '\n';
          break;
        case CMARK_NODE_SOFTBREAK:
          out += ' ';
          break;
        case CMARK_NODE_LINEBREAK:
          out += '\n';
          break;
        default:
          break;
      }
    } else if (ev == CMARK_EVENT_EXIT) {
      if (kind == "table_cell") {
        out += ' ';
      } else if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING || type == CMARK_NODE_ITEM ||
                 kind == "table_row" || kind == "table_header") {
        out += '\n';
      }
    }
  }
  cmark_iter_free(it);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double PeakRSSMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  std::string outFile;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      outFile = argv[++i];
    } else {
      dir = arg;
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: extract-corpus [--out FILE] DIR\n";
    return 2;
  }

  nlohmann::json results = nlohmann::json::object();
  std::chrono::duration<double> busy{0};
  double cpu = 0;
  int count = 0;
  for (const PageFile& file : FindPages(dir)) {
    std::string html = EndsWith(file.path.string(), ".gz") ? ReadGzip(file.path) : ReadPlain(file.path);
    std::string base = "https://example.org/" + file.name + "/";
    auto start = std::chrono::steady_clock::now();
    double cpuStart = ThreadCPUSeconds();
    orvane::fetch::Page page(base, "provided", std::move(html));
    auto article = orvane::extract::Extract(page, base);
    busy += std::chrono::steady_clock::now() - start;
    cpu += ThreadCPUSeconds() - cpuStart;
    std::string body = article ? ReaderText(article->markdown) : "";
    ++count;
    nlohmann::json entry{{"title", article ? article->title : ""},
                         {"byline", article ? article->author : ""},
                         {"articleBody", body},
                         {"markdown", article ? article->markdown : ""}};
    if (!article) entry["error"] = article.error().Text();
    if (article && !article->warnings.empty()) entry["warnings"] = article->warnings;
    results[file.name] = std::move(entry);
  }

  if (!outFile.empty()) {
    std::ofstream out(outFile, std::ios::binary);
    out << results.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  double seconds = busy.count();
  nlohmann::json summary{{"pages", count},
                         {"seconds", seconds},
                         {"pages_per_s", seconds > 0 ? count / seconds : 0.0},
                         {"peak_rss_mb", PeakRSSMB()},
                         {"cpu_seconds", cpu}};
  std::cout << summary.dump() << std::endl;
  return 0;
}
