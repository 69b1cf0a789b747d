/*
 * Shows log lines under a set of filters and edits how long logs are kept. Data comes from the
 * core's API, or from the local files when there is no API object or no usable answer. In the
 * viewer, FilterChanged drops the older request and leads to Load, at once or after a typing
 * pause; Load or ReadLocal fills lines_ and Show draws the result. running_ holds the filter last
 * asked for, which tells a current answer from an old one. In the settings section, Load fills the
 * fields once and Follow derives buttons and labels from them.
 */
#include "Views/Settings/log_views.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>
#include <set>
#include <thread>

#include "App/app_model.h"
#include "Core/app_log.h"
#include "Util/qt_text.h"
#include "Util/workspace.h"
#include "Views/Settings/settings_parts.h"

namespace orvane::app {

namespace {
QString LogsFolder() { return Q((DaemonController::DataDirectory() / "logs").string()); }
// Byte counts in decimal units, as a file browser shows them.
QString Bytes(int64_t n) { return QLocale().formattedDataSize(n, 1, QLocale::DataSizeSIFormat); }
}  // namespace

LogsSheet::LogsSheet(AppModel& app, QWidget* parent, std::chrono::milliseconds debounce)
    : QDialog(parent), app_(app), alive_(std::make_shared<bool>(true)) {
  setWindowTitle(QStringLiteral("日志"));
  setFixedSize(860, 580);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* header = new QHBoxLayout();
  header->setContentsMargins(14, 14, 14, 14);
  auto* title = new QLabel(QStringLiteral("日志"), this);
  QFont tf = title->font();
  tf.setBold(true);
  title->setFont(tf);
  header->addWidget(title);
  header->addStretch(1);
  auto* refresh = new QPushButton(QStringLiteral("刷新"), this);
  copy_ = new QPushButton(QStringLiteral("复制"), this);
  auto* reveal = new QPushButton(QStringLiteral("在文件管理器中显示"), this);
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  for (QPushButton* b : {refresh, copy_, reveal, close}) {
    // Push buttons in a dialog are auto-default unless told otherwise, so without this Return in
    // the search field would press one of them.
    b->setAutoDefault(false);
    header->addWidget(b);
  }
  v->addLayout(header);
  auto* filters = new QHBoxLayout();
  filters->setContentsMargins(14, 10, 14, 10);
  filters->setSpacing(10);
  source_ = new QComboBox(this);
  source_->setFixedWidth(240);
  for (auto [label, value] : {std::pair{"全部", ""}, {"核心", "core"}, {"界面", "app"}, {"崩溃", "crash"}}) {
    source_->addItem(QString::fromUtf8(label), QString::fromLatin1(value));
  }
  level_ = new QComboBox(this);
  level_->setFixedWidth(120);
  for (auto [label, value] : {std::pair{"全部级别", ""}, {"警告及以上", "warn"}, {"仅错误", "error"}}) {
    level_->addItem(QString::fromUtf8(label), QString::fromLatin1(value));
  }
  date_ = new QComboBox(this);
  date_->setFixedWidth(120);
  date_->addItem(QStringLiteral("最近"), QString());
  query_ = new QLineEdit(this);
  query_->setPlaceholderText(QStringLiteral("搜索日志内容"));
  filters->addWidget(source_);
  filters->addWidget(level_);
  filters->addWidget(date_);
  filters->addWidget(query_, 1);
  v->addLayout(filters);
  offlineNote_ = new QLabel(QStringLiteral("核心没有运行，下面是直接读取的本机日志文件。"), this);
  // Room inside a label is padding of its style sheet: its own margins are reset by its frame.
  offlineNote_->setStyleSheet(QStringLiteral("color: #d97706; padding: 0 14px 8px 14px;"));
  v->addWidget(offlineNote_);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSizeF(11);
  text_->setFont(mono);
  text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  v->addWidget(text_, 1);
  empty_ = new QLabel(this);
  empty_->setAlignment(Qt::AlignCenter);
  v->addWidget(empty_, 1);
  auto* footer = new QHBoxLayout();
  footer->setContentsMargins(14, 8, 14, 8);
  footer_ = new QLabel(this);
  footer->addWidget(footer_);
  footer->addStretch(1);
  auto* policy = new QLabel(this);
  footer->addWidget(policy);
  v->addLayout(footer);
  // The policy line starts with 7 and 30 days and is rewritten from the real settings once they
  // exist, so it is never blank while they are still loading.
  auto followPolicy = [this, policy] {
    int64_t n = 7, m = 30;
    if (app_.Settings()) {
      n = app_.Settings()->log.retainDays;
      m = app_.Settings()->log.errorRetainDays;
    }
    policy->setText(QStringLiteral("普通日志保留 %1 天 · 错误日志保留 %2 天").arg(n).arg(m));
  };
  followPolicy();
  connect(&app_, &AppModel::Changed, this, [followPolicy](AppProperty p) {
    if (p == AppProperty::Settings) followPolicy();
  });

  wait_.setSingleShot(true);
  wait_.setInterval(debounce);
  connect(&wait_, &QTimer::timeout, this, &LogsSheet::Load);
  connect(refresh, &QPushButton::clicked, this, &LogsSheet::Reload);
  connect(copy_, &QPushButton::clicked, this,
          [this] { Workspace::CopyText(lines_.join(QLatin1Char('\n'))); });
  connect(reveal, &QPushButton::clicked, this, [] { Workspace::Reveal(LogsFolder()); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // The filter boxes are connected only after they are filled: the first addItem moves the index
  // from -1 to 0, which would otherwise call FilterChanged while later widgets do not exist yet.
  for (QComboBox* c : {source_, level_, date_})
    connect(c, &QComboBox::currentIndexChanged, this, &LogsSheet::FilterChanged);
  connect(query_, &QLineEdit::textChanged, this, &LogsSheet::FilterChanged);
  LoadDates();
  // Starts the first read. running_ is still empty, so the comparison in FilterChanged cannot stop
  // it, and the empty query sends it to Load without a wait.
  FilterChanged();
}

LogsSheet::~LogsSheet() {
  *alive_ = false;
  // The reply handler tests a QPointer, so it would survive a closed sheet; cancelling also drops
  // a request whose result nobody will read.
  if (call_) call_->Cancel();
}

// The marker must stand between spaces, so "x level=WARN y" gives orange, while a line that begins
// with "level=WARN" gives no colour. ERROR is tested first and wins when a line holds both
// markers. An empty string means the default text colour.
QString LogsSheet::ColorOf(const QString& line) {
  if (line.contains(QLatin1String(" level=ERROR "))) return QStringLiteral("red");
  if (line.contains(QLatin1String(" level=WARN "))) return QStringLiteral("orange");
  return {};
}

// tick_ is part of the filter, so two reads with the same choices but a different tick compare as
// different.
LogsSheet::Filter LogsSheet::Current() const {
  return Filter{source_->currentData().toString(), level_->currentData().toString(),
                date_->currentData().toString(), query_->text(), tick_};
}

// Raising the tick makes the filter unequal to running_, for example tick 0 becomes 1, so
// FilterChanged does not return early and the same choices are read again. With text in the query
// this read also waits for the pause.
void LogsSheet::Reload() {
  ++tick_;
  FilterChanged();
}

void LogsSheet::FilterChanged() {
  level_->setEnabled(source_->currentData().toString() != QLatin1String("crash"));
  Filter f = Current();
  // Signals that leave the filter as it was, such as text changed back to the value already asked
  // for, must not cancel and repeat the read.
  if (running_ && *running_ == f) return;
  running_ = f;
  // A pending wait belongs to the older filter. Without the stop, clearing the query would load at
  // once and then a second time when the timer ran out.
  wait_.stop();
  // call_ is emptied before Cancel runs, so code reached from inside Cancel finds no request in
  // progress.
  if (call_) std::exchange(call_, nullptr)->Cancel();
  // Any filter change waits while there is query text. With a 300 ms pause, "a" typed at 0 ms and
  // "ab" at 100 ms give one load at 400 ms, for "ab".
  if (!f.query.isEmpty()) {
    wait_.start();
  } else {
    Load();
  }
}

// Old lines stay in place while the new ones are read; only the footer, or the empty label, shows
// that loading is going on. The limit of 800 lines is the same here and in ReadLocal, so both
// sources show the same amount at most.
void LogsSheet::Load() {
  loading_ = true;
  Show();
  Filter f = Current();
  QJsonObject body{
      {"lines", 800}, {"level", f.level}, {"source", f.source}, {"date", f.date}, {"query", f.query}};
  APIClient* api = app_.API();
  if (!api) return ReadLocal(f);
  QPointer<LogsSheet> self(this);
  auto handle = std::make_shared<std::shared_ptr<CallHandle>>();
  call_ =
      api->PostOptional<LogsOut>("system/logs", body, 20.0, [self, f](CallResult<std::optional<LogsOut>> r) {
        if (!self) return;
        // The filter captured with the request is compared with the one now wanted, since an
        // answer may arrive after the user has moved on.
        bool current = self->running_ && *self->running_ == f;
        if (r && *r && current) {
          self->call_.reset();
          self->lines_.clear();
          for (const std::string& l : (*r)->lines) self->lines_ << Q(l);
          self->offline_ = false;
          self->loading_ = false;
          return self->Show();
        }
        // An outdated answer or a cancelled call leaves the shown lines alone and must not start a
        // local read. call_ is not reset here, because it may already hold a newer request.
        if (!current || (!r && r.error().cancelled)) {
          self->loading_ = false;
          return self->Show();
        }
        // What remains is a failure other than cancellation, or a success without a value. Both
        // mean the core could not supply the lines, so the same filter is applied to the local
        // files.
        self->call_.reset();
        self->ReadLocal(f);
      });
}

void LogsSheet::ReadLocal(Filter f) {
  // The files are read off the main thread; the result is applied when it ends.
  QPointer<LogsSheet> self(this);
  // The filter is taken by value because the thread is detached and can outlive the sheet. Flush
  // comes before the read so that buffered lines can be found in the files. Without a log
  // directory the result is simply an empty list.
  std::thread([self, f] {
    AppLog::Flush();
    std::vector<std::string> lines;
    if (auto dir = AppLog::Directory()) {
      lines = AppLog::LocalTail(*dir, 800, f.level.toStdString(), f.source.toStdString(),
                                f.date.toStdString(), f.query.toStdString());
    }
    // Widgets may be touched only on the main thread, so the result is posted to the application
    // object's thread. self is tested there, not in the worker, because the sheet is destroyed on
    // that same thread.
    QMetaObject::invokeMethod(qApp, [self, lines = std::move(lines)] {
      if (!self) return;
      self->lines_.clear();
      for (const std::string& l : lines) self->lines_ << Q(l);
      self->offline_ = true;
      self->loading_ = false;
      self->Show();
    });
  }).detach();
}

void LogsSheet::LoadDates() {
  // The set drops repeated days and its descending order puts the greatest date text first, so
  // several files of one day give one entry.
  auto local = [this] {
    std::set<std::string, std::greater<>> days;
    for (const LogFileEntry& e : AppLog::Files()) days.insert(e.date);
    QStringList out;
    for (const std::string& d : days) out << Q(d);
    return out;
  };
  // Captures this without a guard, so callers on the asynchronous path must test self before
  // calling it.
  auto apply = [this](QStringList dates) {
    dates_ = std::move(dates);
    // Refilling the box changes its index several times; the blocker keeps those steps from being
    // taken as filter changes and starting reads.
    QSignalBlocker block(date_);
    // The selected day is read before the items go. Item 0, with empty data, is never removed. If
    // the day is missing from the new list, findData returns -1 and max turns that into 0, the
    // entry for recent lines.
    QString keep = date_->currentData().toString();
    while (date_->count() > 1) date_->removeItem(1);
    for (const QString& d : dates_) date_->addItem(d, d);
    date_->setCurrentIndex(std::max(0, date_->findData(keep)));
  };
  APIClient* api = app_.API();
  if (!api) return apply(local());
  QPointer<LogsSheet> self(this);
  api->PostOptional<LogFilesOut>("system/log_files", {}, std::nullopt,
                                 [self, apply, local](CallResult<std::optional<LogFilesOut>> r) {
                                   if (!self) return;
                                   if (r && *r) {
                                     QStringList d;
                                     for (const std::string& s : (*r)->dates) d << Q(s);
                                     return apply(d);
                                   }
                                   apply(local());
                                 });
}

// Redraws everything from lines_, loading_ and offline_, so callers set these first. Exactly one
// of the text box and the centred label is visible afterwards, and the visible one takes the free
// height.
void LogsSheet::Show() {
  offlineNote_->setVisible(offline_);
  footer_->setText(loading_ ? QStringLiteral("读取中…")
                            : QString::number(lines_.size()) + QStringLiteral(" 行"));
  copy_->setEnabled(!lines_.isEmpty());
  if (lines_.isEmpty()) {
    text_->setVisible(false);
    empty_->setVisible(true);
    empty_->setText(loading_ ? QStringLiteral("…") : QStringLiteral("没有符合条件的日志"));
    return;
  }
  empty_->setVisible(false);
  text_->setVisible(true);
  text_->clear();
  // Each line is plain text; only its colour is chosen from its level marker.
  QTextCursor cursor(text_->document());
  QTextCharFormat plain;
  // A new document already has one block, so a break goes in before every line except the first:
  // three lines need two breaks. The format starts from plain each time, which keeps one line's
  // colour from running into the next.
  for (qsizetype i = 0; i < lines_.size(); ++i) {
    QTextCharFormat fmt = plain;
    QString color = ColorOf(lines_[i]);
    if (!color.isEmpty()) fmt.setForeground(QColor(color));
    if (i > 0) cursor.insertBlock();
    cursor.insertText(lines_[i], fmt);
  }
  // Brings the last line into view after the refill.
  text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

// ---- log settings ----

LogSettingsSection::LogSettingsSection(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto s = settings::Section(QStringLiteral("日志"),
                             QStringLiteral("普通日志默认保留 7 天，错误与崩溃日志默认保留 30 "
                                            "天，过期的会自动删除。「详细」会多记很多内容，不排查问题时请保持"
                                            "标准。日志里不会出现密钥，也不会记录笔记正文。"),
                             this);
  s.layout->addWidget(settings::ValueRow(QStringLiteral("日志目录"), LogsFolder(), s.box));
  // The row hands its value label back through usage_, which RefreshUsage fills in later.
  s.layout->addWidget(
      settings::ValueRow(QStringLiteral("占用空间"), QStringLiteral("计算中…"), s.box, &usage_));
  level_ = new QComboBox(s.box);
  level_->addItem(QStringLiteral("标准（默认）"), QStringLiteral("info"));
  level_->addItem(QStringLiteral("详细（排查问题时用）"), QStringLiteral("debug"));
  auto* form = new QFormLayout();
  form->addRow(QStringLiteral("记录详细程度"), level_);
  retain_ = new QSpinBox(s.box);
  retain_->setRange(1, 90);
  retain_->setValue(7);
  retain_->setSuffix(QStringLiteral(" 天"));
  form->addRow(QStringLiteral("普通日志保留"), retain_);
  auto* errRow = new QHBoxLayout();
  errRetain_ = new QSpinBox(s.box);
  errRetain_->setRange(1, 365);
  errRetain_->setValue(30);
  errValue_ = new QLabel(s.box);
  errRow->addWidget(errRetain_);
  errRow->addWidget(errValue_);
  form->addRow(QStringLiteral("错误日志保留"), errRow);
  s.layout->addLayout(form);
  auto* buttons = new QHBoxLayout();
  save_ = new QPushButton(QStringLiteral("保存日志设置"), s.box);
  clean_ = new QPushButton(QStringLiteral("清理过期日志"), s.box);
  clear_ = new QPushButton(QStringLiteral("清空全部日志…"), s.box);
  clear_->setStyleSheet(QStringLiteral("color: #dc2626;"));
  auto* reveal = new QPushButton(QStringLiteral("在文件管理器中显示"), s.box);
  for (QPushButton* b : {save_, clean_, clear_, reveal}) buttons->addWidget(b);
  buttons->addStretch(1);
  s.layout->addLayout(buttons);
  outer->addWidget(s.box);

  // Follow touches the save, cleanup and clear buttons, so these connections wait until all of
  // them exist; Load below already sets values that fire them.
  connect(level_, &QComboBox::currentIndexChanged, this, &LogSettingsSection::Follow);
  connect(retain_, &QSpinBox::valueChanged, this, &LogSettingsSection::Follow);
  connect(errRetain_, &QSpinBox::valueChanged, this, &LogSettingsSection::Follow);
  connect(save_, &QPushButton::clicked, this, &LogSettingsSection::Save);
  connect(clean_, &QPushButton::clicked, this, [this] { Cleanup(false); });
  connect(clear_, &QPushButton::clicked, this, [this] {
    Platform::Alert alert{Platform::AlertStyle::Warning,
                          "清空全部日志？",
                          "会删除这台电脑上核心与客户端的全部日志文件，不能撤销。",
                          {"清空", "取消"},
                          0};
    // Answer 0 is the first button, the one that clears; any other answer leaves the files
    // untouched.
    if (settings::Confirm(app_, alert) == 0) Cleanup(true);
  });
  connect(reveal, &QPushButton::clicked, this, [] { Workspace::Reveal(LogsFolder()); });
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Settings) {
      Load();
      Follow();
    }
  });
  Load();
  Follow();
  RefreshUsage();
}

// Runs its body once, on the first call that finds settings. Later settings changes must not
// overwrite edits the user has not saved. The spin boxes clamp: a stored 120 days shows as 90, and
// Dirty then reports a difference.
void LogSettingsSection::Load() {
  if (loaded_ || !app_.Settings()) return;
  loaded_ = true;
  const LogSettings& l = app_.Settings()->log;
  level_->setCurrentIndex(l.level == "debug" ? 1 : 0);
  retain_->setValue(static_cast<int>(l.retainDays));
  errRetain_->setValue(static_cast<int>(l.errorRetainDays));
}

// Without settings there is nothing to compare with, so the result is false and the save button
// stays disabled.
bool LogSettingsSection::Dirty() const {
  if (!app_.Settings()) return false;
  const LogSettings& l = app_.Settings()->log;
  return level_->currentData().toString() != Q(l.level) || retain_->value() != l.retainDays ||
         errRetain_->value() != l.errorRetainDays;
}

void LogSettingsSection::Follow() {
  // Error logs are kept at least as long as normal ones. With 45 normal days and 30 error days the
  // label says 45, the same value Save sends.
  errValue_->setText(QStringLiteral("（按 %1 天）").arg(std::max(errRetain_->value(), retain_->value())));
  save_->setEnabled(Dirty() && !saving_);
  save_->setText(saving_ ? QStringLiteral("…") : QStringLiteral("保存日志设置"));
  clean_->setEnabled(!busy_);
  clear_->setEnabled(!busy_);
}

// The flag is set before Follow so that the button is disabled while the request runs, which
// prevents a second save.
void LogSettingsSection::Save() {
  saving_ = true;
  Follow();
  int e = std::max(errRetain_->value(), retain_->value());
  AppModel::SettingsChange change;
  change.log = LogSettings{level_->currentData().toString().toStdString(), retain_->value(), e};
  QPointer<LogSettingsSection> self(this);
  AppModel* app = &app_;
  // The toast goes through the app pointer, so it appears even when the section has been closed
  // meanwhile; everything after it needs the widget.
  app_.UpdateSettings(change, [self, app, e](bool ok) {
    if (ok) app->ShowToast("已保存", false);
    if (!self) return;
    if (ok) {
      // Puts the raised value into the field. After saving 45 over a field of 30, the field would
      // otherwise still differ from the saved setting and count as unsaved.
      self->errRetain_->setValue(e);
      self->RefreshUsage();
    }
    self->saving_ = false;
    self->Follow();
  });
}

// busy_ disables both cleanup buttons until end runs, and end is called on every path: no API,
// failure and success. It tests self, since the section may be gone by then, while messages go
// through the app.
void LogSettingsSection::Cleanup(bool all) {
  busy_ = true;
  Follow();
  QPointer<LogSettingsSection> self(this);
  AppModel* app = &app_;
  auto end = [self] {
    if (!self) return;
    self->RefreshUsage();
    self->busy_ = false;
    self->Follow();
  };
  APIClient* api = app_.API();
  if (!api) {
    app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    return end();
  }
  api->Post<LogCleanupOut>(
      "system/log_cleanup", QJsonObject{{"all", all}}, std::nullopt, [app, end](CallResult<LogCleanupOut> r) {
        if (!r) {
          app->Report(r.error());
        } else if (r->removed != 0) {
          // Sizes follow the locale: 1500000 freed bytes read as 1.5 MB in an English one.
          app->ShowToast(
              "已删除 " + std::to_string(r->removed) + " 个文件，释放 " + Bytes(r->freedBytes).toStdString(),
              false);
        } else {
          app->ShowToast("没有需要清理的日志", false);
        }
        end();
      });
}

void LogSettingsSection::RefreshUsage() {
  QPointer<LogSettingsSection> self(this);
  // Sums the sizes of the local log files: 1000 and 2500 bytes give 3.5 kB and 2 files. It serves
  // when there is no API, when the call fails and when the answer has no value, and it guards self
  // itself for that reason.
  auto local = [self] {
    if (!self) return;
    int64_t bytes = 0;
    auto files = AppLog::Files();
    for (const LogFileEntry& f : files) bytes += f.size;
    self->usage_->setText(Bytes(bytes) + QStringLiteral(" · ") + QString::number(files.size()) +
                          QStringLiteral(" 个文件"));
  };
  APIClient* api = app_.API();
  if (!api) return local();
  api->PostOptional<LogFilesOut>(
      "system/log_files", {}, std::nullopt, [self, local](CallResult<std::optional<LogFilesOut>> r) {
        if (!self) return;
        if (r && *r) {
          self->usage_->setText(Bytes((*r)->totalBytes) + QStringLiteral(" · ") +
                                QString::number((*r)->files.size()) + QStringLiteral(" 个文件"));
          return;
        }
        local();
      });
}

}  // namespace orvane::app
