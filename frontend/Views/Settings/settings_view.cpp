/*
 * Builds the settings window and its tabs, and moves values between their widgets and AppModel.
 * The window shows a waiting page until the connection is ready, then creates the tabs once and
 * keeps them. Pages listen to AppModel::Changed and refresh what depends on the property named.
 * The collect page saves by itself through a draft and a restarting timer, while the sync page
 * holds edits until its save button is pressed. Both fill their form when the settings first
 * arrive, so a later settings change from elsewhere leaves what the user typed in place.
 */
#include "Views/Settings/settings_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Core/Updater/app_updater.h"
#include "Core/api_client.h"
#include "Util/desktop_services.h"
#include "Util/file_dialog.h"
#include "Util/fmt.h"
#include "Util/qt_text.h"
#include "Util/workspace.h"
#include "Views/Settings/log_views.h"
#include "Views/Settings/model_settings_view.h"
#include "Views/Settings/settings_parts.h"
#include "Views/components.h"
#include "Views/shell_hooks.h"
#include "Views/theme.h"
#include "jobs/summary.h"
#include "textutil/text.h"

namespace orvane::app {

namespace {

// The public reader service the core falls back to; shown in the collect tab's texts.
constexpr const char* kReaderHost = "r.jina.ai";
// The product's web site, for the about tab's link.
constexpr const char* kWebSite = "orvane.app";

// Spaces and tabs at both ends go; line breaks stay.
QString TrimBlanks(const QString& s) { return Q(std::string(textutil::TrimSpacesAndTabs(s.toStdString()))); }

// A summary mode as the setting holds it.
QString ModeData(jobs::SummaryMode mode) { return Q(std::string(jobs::Text(mode))); }

// The scroll area takes ownership of the body through setWidget, so a body created without a
// parent is not leaked. Resizable makes the body follow the viewport's width; without it the body
// would keep its own size and word-wrapped texts would not refit.
QWidget* Scrolled(QWidget* body, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(body);
  return scroll;
}

// A range of 0 to 0 turns the bar into a busy indicator with no percentage. The equal stretches
// above and below keep it vertically centred.
QWidget* Spinner(QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  auto* bar = new QProgressBar(w);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumWidth(160);
  v->addStretch(1);
  v->addWidget(bar, 0, Qt::AlignCenter);
  v->addStretch(1);
  return w;
}

}  // namespace

// ---- general ----

GeneralSettingsView::GeneralSettingsView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  // The page is built completely before the connections are made, and Rebuild comes last because
  // it writes into the labels, buttons and candidate layout created here. The body starts as a
  // child of the view and is handed over to the scroll area further down.
  auto* body = new QWidget(this);
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(18, 18, 18, 18);
  auto s1 =
      settings::Section(QStringLiteral("笔记库"),
                        QStringLiteral("笔记库就是一个普通目录（collection_index.json + articles/），Orvane "
                                       "不会改变它的格式，Tavrin 等其他工具仍然可以读。"),
                        body);
  s1.layout->addWidget(settings::ValueRow(QStringLiteral("位置"), QString(), s1.box, &location_));
  location_->setWordWrap(true);
  QLabel* articlesValue = nullptr;
  QWidget* articlesRow = settings::ValueRow(QStringLiteral("文章"), QString(), s1.box, &articlesValue);
  articles_ = articlesValue;
  // Only the value label is kept as a member, so the row that holds it is remembered as a property
  // on the label. Rebuild reads it back to hide caption and value together. It is stored as
  // QObject*, and the reader must ask for that same type before casting to QWidget.
  articles_->setProperty("row", QVariant::fromValue<QObject*>(articlesRow));
  s1.layout->addWidget(articlesRow);
  auto* buttons = new QHBoxLayout();
  auto* choose = new QPushButton(QStringLiteral("选择其他目录…"), s1.box);
  reveal_ = new QPushButton(QStringLiteral("在文件管理器中显示"), s1.box);
  detect_ = new QPushButton(QStringLiteral("检测已有笔记库"), s1.box);
  buttons->addWidget(choose);
  buttons->addWidget(reveal_);
  buttons->addWidget(detect_);
  buttons->addStretch(1);
  s1.layout->addLayout(buttons);
  // An empty layout that Rebuild fills and empties; it has its own place in the section so that
  // clearing it leaves the fixed rows and buttons alone.
  candidateRows_ = new QVBoxLayout();
  s1.layout->addLayout(candidateRows_);
  v->addWidget(s1.box);

  // What closing the window does, as it is on this desktop: without a tray there is no icon to
  // come back through, so the way back and the way out are named.
  auto s2 = settings::Section(
      QStringLiteral("启动"),
      ShellHooks::Shared().trayIcon
          ? QStringLiteral(
                "关闭窗口后 Orvane "
                "会留在菜单栏，继续接收聊天软件发来的链接。要完全退出，请用菜单栏图标里的「退出」。")
          : QStringLiteral("关闭窗口后 Orvane 仍在后台运行，继续接收聊天软件发来的链接。再次打开 Orvane "
                           "即可回到窗口。要完全退出，请用菜单「Orvane › 退出 Orvane」（Ctrl+Q）。"),
      body);
  login_ = new QCheckBox(QStringLiteral("登录时自动启动"), s2.box);
  // The box starts from the actual registration rather than from a stored setting, so it also
  // reflects a change made outside the application.
  login_->setChecked(LaunchAtLogin::IsRegistered());
  s2.layout->addWidget(login_);
  v->addWidget(s2.box);
  v->addStretch(1);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(Scrolled(body, this));

  // A cancelled picker gives no path and leaves the library as it is. The result callback is empty
  // because this page refreshes through the Library change below.
  connect(choose, &QPushButton::clicked, this, [this] {
    auto path = app_.PickFolder("选择笔记库目录（含 collection_index.json），或选一个空目录来新建", "选择");
    if (path) app_.OpenLibrary(*path, [](bool) {});
  });
  connect(reveal_, &QPushButton::clicked, this, [this] {
    if (app_.Library()) Workspace::Reveal(Q(app_.Library()->root));
  });
  connect(detect_, &QPushButton::clicked, this, &GeneralSettingsView::Detect);
  // Connected to clicked, which a user's action emits and setChecked does not. The registration is
  // read back after the attempt, so when switching on fails and nothing is registered, the box
  // returns to unchecked and the toast gives the reason.
  connect(login_, &QCheckBox::clicked, this, [this](bool on) {
    Status st = LaunchAtLogin::Set(on, QCoreApplication::applicationFilePath());
    bool registered = LaunchAtLogin::IsRegistered();
    QSignalBlocker block(login_);
    login_->setChecked(registered);
    if (!st.has_value()) app_.ShowToast("设置开机自启失败：" + st.error().Text(), true);
  });
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Library) Rebuild();
  });
  Rebuild();
}

// Looks for other libraries and lists them under the buttons. The flag and the disabled button
// keep a second search from starting while one runs. The answer may arrive after the page is gone,
// so the callback holds a QPointer and touches members only once it has checked it.
void GeneralSettingsView::Detect() {
  if (detecting_) return;
  detecting_ = true;
  detect_->setEnabled(false);
  QPointer<GeneralSettingsView> self(this);
  app_.DetectLibraries([self](std::optional<DetectOut> out) {
    if (!self) return;
    // No result at all differs from an empty one: without a result the earlier candidates stay
    // listed, while an empty result clears them and is reported by a toast.
    if (out) {
      self->candidates_.clear();
      for (LibraryCandidate& c : out->candidates) {
        // The open library is left out by comparing paths as exact text. The comparison comes
        // before the move, since the path is no longer usable afterwards.
        if (self->app_.Library() && c.path == self->app_.Library()->root) continue;
        self->candidates_.push_back(std::move(c));
      }
      if (self->candidates_.empty()) self->app_.ShowToast("没有找到其他笔记库", false);
    }
    // Done with or without a result; otherwise a failed search would leave the button disabled for
    // the life of the page.
    self->detecting_ = false;
    self->detect_->setEnabled(true);
    self->Rebuild();
  });
}

// Redraws the page from the current library and the candidates of the last search. It can run at
// any time after construction, because it replaces the candidate rows instead of adding to them.
void GeneralSettingsView::Rebuild() {
  const auto& lib = app_.Library();
  // A missing library and one with an empty root are treated alike: the location says nothing is
  // chosen yet and the reveal button disappears.
  std::string root = lib ? lib->root : "";
  location_->setText(root.empty() ? QStringLiteral("还没有选择") : Q(root));
  bool stats = lib && lib->stats;
  // The statistics can be absent while a library is open, so the row stays hidden until there are
  // numbers to show.
  qobject_cast<QWidget*>(articles_->property("row").value<QObject*>())->setVisible(stats);
  if (stats)
    articles_->setText(Fmt::Number(lib->stats->total) + QStringLiteral(" 篇 · ") +
                       Fmt::Words(lib->stats->words));
  reveal_->setVisible(!root.empty());
  // takeAt removes the item from the layout and passes it to the caller, but the item does not own
  // its widget. Both have to be deleted, or old rows would stay visible beneath the new ones.
  // Deleting a row also deletes its labels and button.
  while (QLayoutItem* item = candidateRows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const LibraryCandidate& c : candidates_) {
    // Created without a parent; adding it to the layout at the end of the loop gives it to the
    // section's box.
    auto* row = new QWidget();
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout();
    auto* path = new QLabel(Q(c.path), row);
    path->setTextFormat(Qt::PlainText);
    texts->addWidget(path);
    auto* cap = new QLabel(QString::number(c.articles) + QStringLiteral(" 篇") +
                               (c.isGit ? QStringLiteral(" · Git 仓库") : QString()),
                           row);
    cap->setStyleSheet(QStringLiteral("color: palette(mid);"));
    texts->addWidget(cap);
    h->addLayout(texts, 1);
    auto* use = new QPushButton(QStringLiteral("使用"), row);
    // The path is copied for the click handler, because c refers to an element of candidates_ and
    // the next search clears that list.
    std::string p = c.path;
    connect(use, &QPushButton::clicked, this, [this, p] { app_.OpenLibrary(p, [](bool) {}); });
    h->addWidget(use);
    candidateRows_->addWidget(row);
  }
}

// ---- collect ----

CollectSettingsView::CollectSettingsView(AppModel& app, QWidget* parent, std::chrono::milliseconds debounce)
    : QWidget(parent), app_(app) {
  // The stack holds the spinner at index 0 and the form at index 1, and Load switches to the form
  // by that number, so the order of the two addWidget calls matters. If the settings are not there
  // yet, the spinner stays until the Settings change arrives.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  outer->addWidget(stack_);
  stack_->addWidget(Spinner(stack_));
  auto* body = new QWidget();
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(18, 18, 18, 18);
  v->addWidget(SummarySection(body));
  v->addWidget(ImageSection(body));
  v->addWidget(FetchSection(body));
  v->addWidget(CategorySection(body));
  auto other = settings::Section(QStringLiteral("其他"), QString(), body);
  ack_ = new QCheckBox(QStringLiteral("聊天软件里收到链接后先回复「已收到」"), other.box);
  other.layout->addWidget(ack_);
  v->addWidget(other.box);
  v->addStretch(1);
  stack_->addWidget(Scrolled(body, stack_));
  // Must follow the section builders, which create the widgets connected here, and precede Load,
  // which starts the timer whose interval is set here.
  WireEdits(debounce);
  // Listens for the first arrival of the settings only. Once a draft exists, later changes,
  // including those caused by this page's own saves, do not refill the form under the user's
  // hands.
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Settings && !draft_) Load();
  });
  Load();
}

QWidget* CollectSettingsView::SummarySection(QWidget* body) {
  auto section = settings::Section(
      QStringLiteral("摘要"),
      QStringLiteral(
          "每篇新文章最多分三步问模型：写摘要、取一句话/要点/"
          "标签、给章节写结论，后两步接在同一段对话后面，支持缓存的模型只多花很少的 "
          "token；某一步的回答不能用时会重问一次；文章很长时只把前面这么多字送给模型，控制 token 消耗。"),
      body);
  // Each item carries the stored text as its data, apart from the label shown. Load finds the item
  // by this data and an edit writes the data of the selected item back, so labels can be reworded
  // or reordered without touching stored settings.
  summaryMode_ = new QComboBox(section.box);
  summaryMode_->addItem(QStringLiteral("自动（有模型就用模型）"), ModeData(jobs::SummaryMode::Auto));
  summaryMode_->addItem(QStringLiteral("总是用模型"), ModeData(jobs::SummaryMode::LLM));
  summaryMode_->addItem(QStringLiteral("只用本地提取，不调用模型"), ModeData(jobs::SummaryMode::Extractive));
  section.layout->addWidget(FormRow(QStringLiteral("摘要方式"), summaryMode_, section.box));
  inputChars_ = new QSpinBox(section.box);
  // The spin box clamps what it is given: a stored 1000 is shown as 2000. The draft keeps 1000
  // until some edit copies the form into it, and from then on 2000 is saved.
  inputChars_->setRange(2000, 200000);
  inputChars_->setSingleStep(2000);
  inputChars_->setGroupSeparatorShown(true);
  section.layout->addWidget(FormRow(QStringLiteral("送给模型的最大字数"), inputChars_, section.box));
  return section.box;
}

QWidget* CollectSettingsView::ImageSection(QWidget* body) {
  auto section = settings::Section(QStringLiteral("图片"), QString(), body);
  imagePolicy_ = new QComboBox(section.box);
  imagePolicy_->addItem(QStringLiteral("下载到笔记库"), QStringLiteral("download"));
  imagePolicy_->addItem(QStringLiteral("不下载，保留原链接"), QStringLiteral("skip"));
  section.layout->addWidget(FormRow(QStringLiteral("图片"), imagePolicy_, section.box));
  maxImage_ = new QSpinBox(section.box);
  maxImage_->setRange(1, 200);
  maxImage_->setSuffix(QStringLiteral(" MB"));
  section.layout->addWidget(FormRow(QStringLiteral("单张图片上限"), maxImage_, section.box));
  return section.box;
}

// The headless browser, a program of the user's choice, and the fallback to the reader service.
QWidget* CollectSettingsView::FetchSection(QWidget* body) {
  QString host = QString::fromLatin1(kReaderHost);
  auto section = settings::Section(QStringLiteral("抓取"),
                                   QStringLiteral("需要渲染才能看到正文的网页会交给无头浏览器。回退到 ") +
                                       host + QStringLiteral(" 会把链接发给这个第三方服务。"),
                                   body);
  browserMode_ = new QComboBox(section.box);
  browserMode_->addItem(QStringLiteral("自动检测 Chrome"), QStringLiteral("auto"));
  browserMode_->addItem(QStringLiteral("不使用"), QStringLiteral("off"));
  browserMode_->addItem(QStringLiteral("指定程序…"), QStringLiteral("custom"));
  section.layout->addWidget(FormRow(QStringLiteral("无头浏览器"), browserMode_, section.box));
  // The path field and its button share one widget so that Show can hide them together when no
  // custom program is chosen.
  browserRow_ = new QWidget(section.box);
  auto* br = new QHBoxLayout(browserRow_);
  br->setContentsMargins(0, 0, 0, 0);
  browserPath_ = new QLineEdit(browserRow_);
  browserPath_->setPlaceholderText(QStringLiteral("/usr/bin/chromium"));
  auto* pick = new QPushButton(QStringLiteral("选择…"), browserRow_);
  br->addWidget(browserPath_, 1);
  br->addWidget(pick);
  section.layout->addWidget(browserRow_);
  jina_ = new QCheckBox(QStringLiteral("抓取失败时回退到 ") + host + QStringLiteral(" 阅读器"), section.box);
  section.layout->addWidget(jina_);
  // The chosen path goes into the line edit instead of straight into the settings. Its textChanged
  // signal then takes the same route as typing and schedules the save.
  connect(pick, &QPushButton::clicked, this, [this] {
    QFileDialog dialog(this, QStringLiteral("选择 Chrome / Chromium 可执行文件"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    FileDialog::Localize(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    QString path = dialog.selectedFiles().front();
    QFileInfo info(path);
    // A macOS application is a directory, and the program to run lies inside it. For
    // "/Applications/Google Chrome.app" the suffix is "app" and the base name "Google Chrome",
    // which gives "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome". completeBaseName
    // cuts at the last dot only, so a name with an inner dot stays whole.
    if (info.suffix() == QLatin1String("app"))
      path = path + QStringLiteral("/Contents/MacOS/") + info.completeBaseName();
    browserPath_->setText(path);
  });
  return section.box;
}

QWidget* CollectSettingsView::CategorySection(QWidget* body) {
  auto section = settings::Section(
      QStringLiteral("分类"),
      QStringLiteral("分类依据文章的摘要。大多数文章会放进已有的分类，本地分类器有把握就不问模型；只有和所有"
                     "已有分类都不挨着的少数文章，才会让模型新建一个。分类数到了上限就不再新建。分类上点右键"
                     "可以改名、写说明、并入别的分类。"),
      body);
  llmFallback_ = new QCheckBox(QStringLiteral("本地分类没把握时，让模型帮忙分类"), section.box);
  autoNew_ = new QCheckBox(QStringLiteral("遇到完全不同的话题时，允许模型新建分类"), section.box);
  maxCategories_ = new QSpinBox(section.box);
  maxCategories_->setRange(2, 100);
  maxCategories_->setSuffix(QStringLiteral(" 个"));
  section.layout->addWidget(llmFallback_);
  section.layout->addWidget(autoNew_);
  section.layout->addWidget(FormRow(QStringLiteral("分类数量上限"), maxCategories_, section.box));
  return section.box;
}

// Every edit goes into the draft at once and is saved once the edits pause.
void CollectSettingsView::WireEdits(std::chrono::milliseconds debounce) {
  // A single shot that each edit restarts, so a burst of typing ends in one save. With an interval
  // of 500 ms, edits at 0 and 300 ms lead to a single SaveNow at 800 ms.
  wait_.setSingleShot(true);
  wait_.setInterval(debounce);
  connect(&wait_, &QTimer::timeout, this, &CollectSettingsView::SaveNow);
  // One handler serves every widget and copies the form into the draft as a whole, so a new field
  // must be added here as well as in Load. It does nothing while Load fills the widgets, since
  // half of them would still hold defaults that would overwrite the stored values. The browser
  // choice is missing here on purpose of SaveNow, which composes it from two widgets.
  auto edited = [this] {
    if (filling_ || !draft_) return;
    draft_->summaryMode = summaryMode_->currentData().toString().toStdString();
    draft_->summaryInputChars = inputChars_->value();
    draft_->imagePolicy = imagePolicy_->currentData().toString().toStdString();
    draft_->maxImageMb = maxImage_->value();
    draft_->jinaFallback = jina_->isChecked();
    draft_->classifyLLMFallback = llmFallback_->isChecked();
    draft_->autoNewCategory = autoNew_->isChecked();
    draft_->maxCategories = maxCategories_->value();
    draft_->ackOnReceive = ack_->isChecked();
    Show();
    ScheduleSave();
  };
  for (QComboBox* c : {summaryMode_, imagePolicy_, browserMode_})
    connect(c, &QComboBox::currentIndexChanged, this, edited);
  for (QSpinBox* s : {inputChars_, maxImage_, maxCategories_})
    connect(s, &QSpinBox::valueChanged, this, edited);
  for (QCheckBox* c : {jina_, llmFallback_, autoNew_, ack_}) connect(c, &QCheckBox::toggled, this, edited);
  connect(browserPath_, &QLineEdit::textChanged, this, edited);
}

// Fills the form from the settings once; an existing draft makes further calls do nothing. The
// draft must be set before Show, which reads it to decide whether new categories may be ticked.
void CollectSettingsView::Load() {
  if (draft_ || !app_.Settings()) return;
  CollectSettings c = app_.Settings()->collect;
  // One stored string covers both the mode and the path. The lower-case copy is used for
  // recognising words, so "TRUE" selects automatic detection, while the unchanged text goes into
  // the path field because file names can be case-sensitive.
  QString raw = TrimBlanks(Q(c.headlessBrowser));
  QString lower = raw.toLower();
  // From here the setters below emit change signals that reach the edit handler; the flag makes it
  // ignore them until each widget holds its stored value.
  filling_ = true;
  if (lower.isEmpty() || lower == QLatin1String("auto") || lower == QLatin1String("on") ||
      lower == QLatin1String("true")) {
    browserMode_->setCurrentIndex(0);
  } else if (lower == QLatin1String("off") || lower == QLatin1String("false") ||
             lower == QLatin1String("none") || lower == QLatin1String("disabled")) {
    browserMode_->setCurrentIndex(1);
  } else {
    // Whatever is not a known word is taken for a program path. The other branches leave the path
    // field untouched.
    browserMode_->setCurrentIndex(2);
    browserPath_->setText(raw);
  }
  draft_ = c;
  summaryMode_->setCurrentIndex(summaryMode_->findData(Q(c.summaryMode)));
  inputChars_->setValue(static_cast<int>(c.summaryInputChars));
  imagePolicy_->setCurrentIndex(imagePolicy_->findData(Q(c.imagePolicy)));
  maxImage_->setValue(static_cast<int>(c.maxImageMb));
  jina_->setChecked(c.jinaFallback);
  llmFallback_->setChecked(c.classifyLLMFallback);
  autoNew_->setChecked(c.autoNewCategory);
  maxCategories_->setValue(static_cast<int>(c.maxCategories));
  ack_->setChecked(c.ackOnReceive);
  filling_ = false;
  stack_->setCurrentIndex(1);
  Show();
  // Loading is a change too: a stored value in another spelling is written back composed.
  ScheduleSave();
}

// Updates what depends on another choice: the path row on the custom mode, and the new-category
// box on the model being allowed to help with classification. The dependent box is only disabled
// and keeps its tick, so the choice returns when the other is switched on again.
void CollectSettingsView::Show() {
  browserRow_->setVisible(browserMode_->currentData().toString() == QLatin1String("custom"));
  autoNew_->setEnabled(draft_ && draft_->classifyLLMFallback);
}

// Turns the mode and the path field back into the single stored string. It is the reverse of
// Load's reading, but with one spelling for each mode: "none" or "disabled" on loading becomes
// "off" here.
QString CollectSettingsView::BrowserValue() const {
  QString mode = browserMode_->currentData().toString();
  if (mode == QLatin1String("off")) return QStringLiteral("off");
  // Blanks around a pasted path are dropped. An empty field gives an empty string, which Load
  // would read as automatic detection.
  if (mode == QLatin1String("custom")) return TrimBlanks(browserPath_->text());
  return QStringLiteral("auto");
}

// Starting a running timer begins its interval anew, which is what merges quick edits into one
// save.
void CollectSettingsView::ScheduleSave() { wait_.start(); }

// Runs when the timer expires. It works on a copy, so the composed browser value is sent without
// being written into the draft; it is composed afresh on each save.
void CollectSettingsView::SaveNow() {
  if (!draft_) return;
  CollectSettings copy = *draft_;
  copy.headlessBrowser = BrowserValue().toStdString();
  // Avoids a request when nothing differs, which is the usual outcome of the save that Load
  // schedules. A stored "auto" composes to "auto" and ends here, while a stored "on" also composes
  // to "auto", differs, and is sent.
  if (app_.Settings() && app_.Settings()->collect == copy) return;
  AppModel::SettingsChange change;
  // Only the collect group is set in the change, so the settings edited on other tabs are not part
  // of this update.
  change.collect = copy;
  app_.UpdateSettings(change, [](bool) {});
}

// ---- sync ----

SyncSettingsView::SyncSettingsView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  // As on the collect page, index 0 is the spinner and index 1 the form that Load switches to. The
  // form is built before the connections and the first Load, so the handlers can rely on every
  // widget being there.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  outer->addWidget(stack_);
  stack_->addWidget(Spinner(stack_));
  auto* body = new QWidget();
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(18, 18, 18, 18);
  auto s1 = settings::Section(
      QStringLiteral("Git"),
      QStringLiteral(
          "提交说明里的 {title} 会替换成文章标题。远端和密钥沿用你本机 git 的配置，Orvane 不保存 git 凭据。"),
      body);
  enabled_ = new QCheckBox(QStringLiteral("每次收藏后自动提交"), s1.box);
  autoPush_ = new QCheckBox(QStringLiteral("提交后自动推送到远端"), s1.box);
  remote_ = new QLineEdit(s1.box);
  remote_->setPlaceholderText(QStringLiteral("origin"));
  remote_->setMaximumWidth(220);
  branch_ = new QLineEdit(s1.box);
  branch_->setPlaceholderText(QStringLiteral("留空使用当前分支"));
  branch_->setMaximumWidth(220);
  template_ = new QLineEdit(s1.box);
  template_->setPlaceholderText(QStringLiteral("feat: 收藏 {title}"));
  template_->setMaximumWidth(280);
  notRepository_ =
      PlainLabel(QStringLiteral("笔记库还不是 Git 仓库：收藏不会提交，也不会推送。可以在「健康」里初始化 "
                                "Git 仓库，下面的设置从那时起生效。"),
                 s1.box);
  notRepository_->setWordWrap(true);
  notRepository_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::Orange().name()));
  // Hidden from the start and shown by Follow only after an answer says that the library is not a
  // repository.
  notRepository_->hide();
  s1.layout->addWidget(notRepository_);
  s1.layout->addWidget(enabled_);
  s1.layout->addWidget(autoPush_);
  s1.layout->addWidget(FormRow(QStringLiteral("远端名"), remote_, s1.box));
  s1.layout->addWidget(FormRow(QStringLiteral("分支"), branch_, s1.box));
  s1.layout->addWidget(FormRow(QStringLiteral("提交说明"), template_, s1.box));
  v->addWidget(s1.box);
  auto s2 = settings::Section(QStringLiteral("网络"),
                              QStringLiteral("抓取网页，以及在供应商或连接器里勾选了「使用代理」的请求会走这"
                                             "个代理。支持 http / https / socks5。"),
                              body);
  proxy_ = new QLineEdit(s2.box);
  proxy_->setPlaceholderText(QStringLiteral("http://127.0.0.1:7890"));
  proxy_->setMaximumWidth(280);
  s2.layout->addWidget(FormRow(QStringLiteral("代理地址"), proxy_, s2.box));
  v->addWidget(s2.box);
  auto s3 = settings::Section(
      QStringLiteral("聊天软件"),
      QStringLiteral(
          "同一个人在这段时间内重复发同一条消息，直接回复上次的结果，不再重新处理，也不消耗 token。"),
      body);
  // The core reads a window of 0 as its default of 24 hours, so the window starts at 1 hour:
  // offering "off" would store something other than what the user chose.
  repeat_ = new QSpinBox(s3.box);
  repeat_->setRange(1, 720);
  repeat_->setSuffix(QStringLiteral(" 小时"));
  s3.layout->addWidget(FormRow(QStringLiteral("重复输入判定窗口"), repeat_, s3.box));
  v->addWidget(s3.box);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  reset_ = new QPushButton(QStringLiteral("还原"), body);
  save_ = new QPushButton(QStringLiteral("保存更改"), body);
  save_->setDefault(true);
  buttons->addWidget(reset_);
  buttons->addWidget(save_);
  v->addLayout(buttons);
  v->addStretch(1);
  stack_->addWidget(Scrolled(body, stack_));

  // Edits only lead to Follow, which re-evaluates the buttons; nothing is stored until Save.
  for (QCheckBox* c : {enabled_, autoPush_}) connect(c, &QCheckBox::toggled, this, &SyncSettingsView::Follow);
  for (QLineEdit* e : {remote_, branch_, template_, proxy_})
    connect(e, &QLineEdit::textChanged, this, &SyncSettingsView::Follow);
  connect(repeat_, &QSpinBox::valueChanged, this, &SyncSettingsView::Follow);
  connect(reset_, &QPushButton::clicked, this, &SyncSettingsView::Reset);
  connect(save_, &QPushButton::clicked, this, &SyncSettingsView::Save);
  // After the first load, Load does nothing and Follow compares the form with the new settings, so
  // an untouched form can become unsaved work when the settings change elsewhere. Another library
  // needs a new repository answer.
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Settings) {
      Load();
      Follow();
    }
    if (p == AppProperty::Library) LoadRepository();
  });
  Load();
  Follow();
  LoadRepository();
}

void SyncSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The library may have become a repository elsewhere (the health screen) since.
  LoadRepository();
}

// Asks the core whether the library is a Git repository and lets Follow apply the answer. Without
// an API object nothing is asked and the last answer stands. The QPointer covers a page closed
// before the answer comes.
void SyncSettingsView::LoadRepository() {
  APIClient* api = app_.API();
  if (api == nullptr) return;
  QPointer<SyncSettingsView> self(this);
  api->Post<GitStatus>(QStringLiteral("library/git_status"), QJsonObject{}, 30.0,
                       [self](CallResult<GitStatus> r) {
                         // An unanswered question changes nothing: the tab only speaks of what it knows.
                         if (!self || !r) return;
                         self->repository_ = r->isRepo;
                         self->Follow();
                       });
}

// Fills the form once, when settings are first available. The flag is set before Reset because
// Dirty reports no changes while the page is not loaded.
void SyncSettingsView::Load() {
  if (loaded_ || !app_.Settings()) return;
  loaded_ = true;
  Reset();
  stack_->setCurrentIndex(1);
}

// Puts the stored values back into the form. It serves the first load, the reset button and the
// refresh after a successful save, and throws away whatever the widgets held.
void SyncSettingsView::Reset() {
  if (!app_.Settings()) return;
  const CoreSettings& s = *app_.Settings();
  // The setters emit the signals connected to Follow. The flag keeps it from judging a half-filled
  // form, and one call at the end does it for the complete one.
  filling_ = true;
  enabled_->setChecked(s.library.git.enabled);
  autoPush_->setChecked(s.library.git.autoPush);
  remote_->setText(Q(s.library.git.remote));
  branch_->setText(Q(s.library.git.branch));
  template_->setText(Q(s.library.git.commitTemplate));
  proxy_->setText(Q(s.network.proxy));
  repeat_->setValue(static_cast<int>(s.router.repeatWindowHours));
  filling_ = false;
  Follow();
}

// Compares the form with the current settings instead of recording that an edit happened, so
// typing a character and deleting it again leaves nothing to save. The proxy is trimmed as in
// Save: a trailing space alone does not count as a change.
bool SyncSettingsView::Dirty() const {
  if (!app_.Settings() || !loaded_) return false;
  const CoreSettings& s = *app_.Settings();
  const GitSettings& g = s.library.git;
  return enabled_->isChecked() != g.enabled || autoPush_->isChecked() != g.autoPush ||
         remote_->text() != Q(g.remote) || branch_->text() != Q(g.branch) ||
         template_->text() != Q(g.commitTemplate) || TrimBlanks(proxy_->text()) != Q(s.network.proxy) ||
         repeat_->value() != s.router.repeatWindowHours;
}

// Derives the state of the whole form from the repository answer, the widgets and the saving flag.
// It changes no values, so it can be called after any event.
void SyncSettingsView::Follow() {
  if (filling_) return;
  // Without a repository nothing is committed: the git settings wait, greyed, until there is one.
  bool repository = repository_.value_or(true);
  // Before the first answer the optional is empty and counts as a repository; otherwise the
  // warning would flash and the fields would be greyed each time the page opens.
  notRepository_->setVisible(!repository);
  // The list type is spelled out because check boxes and line edits have different pointer types,
  // from which the compiler could not deduce a common one.
  for (QWidget* w : std::initializer_list<QWidget*>{enabled_, remote_, branch_, template_})
    w->setEnabled(repository);
  // Pushing follows a commit, so this box also needs automatic commits to be ticked. It keeps its
  // own tick while disabled.
  autoPush_->setEnabled(repository && enabled_->isChecked());
  bool on = Dirty() && !saving_;
  save_->setEnabled(on);
  reset_->setEnabled(on);
}

// Sends the git, network and router groups together in one change. The greyed git fields are sent
// too, with the values they show, so saving a proxy without a repository does not lose them.
void SyncSettingsView::Save() {
  if (!loaded_) return;
  // Set before Follow so that both buttons are disabled while the request runs and a second click
  // cannot send it again.
  saving_ = true;
  Follow();
  AppModel::SettingsChange change;
  // The values go in by position: the two flags, then remote, branch and commit template. The last
  // three are all strings, so swapping them would still compile.
  change.git = GitSettings{enabled_->isChecked(), autoPush_->isChecked(), remote_->text().toStdString(),
                           branch_->text().toStdString(), template_->text().toStdString()};
  change.network = NetworkSettings{TrimBlanks(proxy_->text()).toStdString()};
  change.router = RouterSettings{repeat_->value()};
  QPointer<SyncSettingsView> self(this);
  // Kept apart from self so that the success toast appears even when the page has been closed in
  // the meantime; a pointer reached through self would be gone.
  AppModel* app = &app_;
  app_.UpdateSettings(change, [self, app](bool ok) {
    if (ok) app->ShowToast("已保存", false);
    if (!self) return;
    // On success the form is refilled from the settings, which also shows the proxy without its
    // outer blanks. On failure the typed values stay, and the last Follow enables the buttons
    // again so the user can retry. The flag is cleared after Reset, so the buttons stay off until
    // the form is settled.
    if (ok) self->Reset();
    self->saving_ = false;
    self->Follow();
  });
}

// ---- about ----

AppIconTile::AppIconTile(QWidget* parent) : QWidget(parent) { setFixedSize(56, 56); }

// Paints the icon from theme colours and a glyph, so it needs no image file. The gradient runs
// from a lighter accent at the top to the plain one at the bottom; the radius of 14 is a quarter
// of the fixed side of 56.
void AppIconTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient fill(0, 0, 0, height());
  fill.setColorAt(0, Theme::Accent().lighter(125));
  fill.setColorAt(1, Theme::Accent());
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), 14, 14);
  QFont f = font();
  f.setPixelSize(28);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(rect(), Qt::AlignCenter, Theme::Glyph("tray.full.fill"));
}

UpdateSettingsSection::UpdateSettingsSection(AppUpdater& updater, QWidget* parent)
    : QWidget(parent), updater_(updater) {
  // The updater is held by reference and has to outlive this widget. The explanation and the
  // controls sit in the same box, and Follow shows one or the other; the web site button stays
  // visible in both cases as the manual way to a new version.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto s = settings::Section(QStringLiteral("软件更新"), QString(), this);
  explanation_ = new QLabel(s.box);
  explanation_->setWordWrap(true);
  explanation_->setTextFormat(Qt::PlainText);
  explanation_->setStyleSheet(QStringLiteral("color: palette(mid);"));
  s.layout->addWidget(explanation_);
  controls_ = new QWidget(s.box);
  auto* cv = new QVBoxLayout(controls_);
  cv->setContentsMargins(0, 0, 0, 0);
  checks_ = new QCheckBox(QStringLiteral("自动检查更新"), controls_);
  downloads_ = new QCheckBox(QStringLiteral("发现新版本后自动下载并安装"), controls_);
  cv->addWidget(checks_);
  cv->addWidget(downloads_);
  cv->addWidget(settings::ValueRow(QStringLiteral("上次检查"), QString(), controls_, &last_));
  s.layout->addWidget(controls_);
  auto* row = new QHBoxLayout();
  checkNow_ = new QPushButton(QStringLiteral("检查更新…"), s.box);
  auto* site = new QPushButton(QStringLiteral("官网 ") + QString::fromLatin1(kWebSite), s.box);
  site->setFlat(true);
  row->addWidget(checkNow_);
  row->addWidget(site);
  row->addStretch(1);
  s.layout->addLayout(row);
  outer->addWidget(s.box);
  // Both boxes use clicked, because Follow calls setChecked and toggled would send those values
  // back to the updater. Follow runs after each setter so the boxes show what the updater now
  // holds, including whether downloads may be chosen.
  connect(checks_, &QCheckBox::clicked, this, [this](bool on) {
    updater_.SetAutomaticChecks(on);
    Follow();
  });
  connect(downloads_, &QCheckBox::clicked, this, [this](bool on) {
    updater_.SetAutomaticDownloads(on);
    Follow();
  });
  connect(checkNow_, &QPushButton::clicked, this, [this] { updater_.CheckNow(); });
  connect(site, &QPushButton::clicked, this,
          [] { Workspace::OpenExternally(QStringLiteral("https://") + QString::fromLatin1(kWebSite)); });
  connect(&updater_, &AppUpdater::Changed, this, &UpdateSettingsSection::Follow);
  Follow();
}

// Refresh comes first so that Follow reads the updater's values after it.
void UpdateSettingsSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updater_.Refresh();
  Follow();
}

// Redraws the section from the updater and keeps no state of its own. An updater that is not
// available is reported before a failure, so the failure text appears only where updates are
// supposed to work.
void UpdateSettingsSection::Follow() {
  if (!updater_.IsAvailable()) {
    explanation_->setText(QStringLiteral("这一版 Orvane 不会自动更新。有新版本时，请到官网下载安装。"));
  } else if (updater_.Failure()) {
    explanation_->setText(QStringLiteral("更新组件没有加载成功：") + Q(*updater_.Failure()) +
                          QStringLiteral("。可以到官网下载最新的安装包覆盖安装。"));
  }
  // When updates work, the explanation is hidden and its text is left as it was, since nobody sees
  // it.
  bool running = updater_.IsAvailable() && !updater_.Failure();
  explanation_->setVisible(!running);
  controls_->setVisible(running);
  checkNow_->setVisible(running);
  checks_->setChecked(updater_.AutomaticChecks());
  downloads_->setChecked(updater_.AutomaticDownloads());
  downloads_->setEnabled(updater_.AllowsAutomaticDownloads());
  checkNow_->setEnabled(updater_.CanCheck());
  // The relative time is computed at the moment of the call; showing the page again runs Follow
  // and brings it up to date.
  last_->setText(updater_.LastCheck()
                     ? Fmt::Relative(*updater_.LastCheck(), QDateTime::currentSecsSinceEpoch())
                     : QStringLiteral("还没有检查过"));
}

AboutSettingsView::AboutSettingsView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  // Builds the header, the update section, the core's state and the log section. The rows whose
  // values may be unknown are kept as members so that Follow can hide them whole instead of
  // showing an empty value.
  auto* body = new QWidget(this);
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(18, 18, 18, 18);
  auto* header = new QHBoxLayout();
  header->setSpacing(14);
  iconTile_ = new AppIconTile(body);
  header->addWidget(iconTile_, 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout();
  names->setSpacing(2);
  auto* product = new QLabel(QStringLiteral("Orvane"), body);
  QFont pf = Fonts::Title2();
  pf.setWeight(QFont::DemiBold);
  product->setFont(pf);
  names->addWidget(product);
  auto* tagline = new QLabel(QStringLiteral("笔记收藏助手 · 固定流程优先，少用 token"), body);
  tagline->setFont(Fonts::Callout());
  tagline->setStyleSheet(QStringLiteral("color: palette(mid);"));
  names->addWidget(tagline);
  header->addLayout(names, 1);
  versions_ = new QLabel(body);
  versions_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  versions_->setFont(Fonts::Callout());
  versions_->setStyleSheet(QStringLiteral("color: palette(mid);"));
  header->addWidget(versions_, 0, Qt::AlignVCenter);
  v->addLayout(header);
  v->addWidget(new UpdateSettingsSection(AppUpdater::Shared(), body));

  auto core = settings::Section(QStringLiteral("核心"), QString(), body);
  // The state: a dot in the state's colour and its word beside it.
  auto* state = new QWidget(core.box);
  auto* sh = new QHBoxLayout(state);
  sh->setContentsMargins(0, 0, 0, 0);
  sh->setSpacing(6);
  // Orange matches the reconnecting state, but Follow at the end of the constructor sets both the
  // colour and the word from the actual one.
  statusDot_ = new StateDot(Theme::Orange(), false, state);
  status_ = PlainLabel(QString(), state);
  sh->addWidget(statusDot_, 0, Qt::AlignVCenter);
  sh->addWidget(status_, 0, Qt::AlignVCenter);
  core.layout->addWidget(FormRow(QStringLiteral("状态"), state, core.box));
  processRow_ = settings::ValueRow(QStringLiteral("进程"), QString(), core.box, &process_);
  core.layout->addWidget(processRow_);
  startedRow_ = settings::ValueRow(QStringLiteral("启动于"), QString(), core.box, &started_);
  core.layout->addWidget(startedRow_);
  core.layout->addWidget(
      settings::ValueRow(QStringLiteral("数据目录"),
                         QString::fromStdString(DaemonController::DataDirectory().string()), core.box));
  ocrRow_ = settings::ValueRow(QStringLiteral("图片文字识别"), QString(), core.box, &ocr_);
  core.layout->addWidget(ocrRow_);
  auto* buttons = new QHBoxLayout();
  auto* restart = new QPushButton(QStringLiteral("重启核心"), core.box);
  auto* logs = new QPushButton(QStringLiteral("查看日志"), core.box);
  auto* reveal = new QPushButton(QStringLiteral("在文件管理器中显示数据目录"), core.box);
  buttons->addWidget(restart);
  buttons->addWidget(logs);
  buttons->addWidget(reveal);
  buttons->addStretch(1);
  core.layout->addLayout(buttons);
  v->addWidget(core.box);
  v->addWidget(new LogSettingsSection(app_, body));
  v->addStretch(1);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(Scrolled(body, this));

  connect(restart, &QPushButton::clicked, this, [this] { app_.Reconnect(); });
  connect(logs, &QPushButton::clicked, this, [this] {
    // The sheet lives on the stack: exec runs its own event loop and returns when the sheet
    // closes, and only then is it destroyed.
    LogsSheet sheet(app_, this);
    sheet.exec();
  });
  connect(reveal, &QPushButton::clicked, this,
          [] { Workspace::Reveal(QString::fromStdString(DaemonController::DataDirectory().string())); });
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::EventsLive || p == AppProperty::Info || p == AppProperty::Connection) Follow();
  });
  Follow();
}

// Fills the page from three separate sources: the live event stream, the core's info and the
// daemon's handshake. Each may be missing while the others are there, so each row is decided by
// its own source.
void AboutSettingsView::Follow() {
  QString v = QStringLiteral("版本 ") + Q(AppModel::AppVersion());
  const auto& info = app_.Info();
  // The core's version gets a second line only when it differs. With the app at 2.1.0 and the core
  // at 2.0.3 both are shown; with equal versions, or before the info arrives, there is one line.
  if (info && info->version != AppModel::AppVersion()) v += QStringLiteral("\n核心 ") + Q(info->version);
  versions_->setText(v);
  // The word and the dot use the same test, so they cannot disagree. The test is the live event
  // stream, not the connection state that SettingsView goes by.
  status_->setText(app_.EventsLive() ? QStringLiteral("运行中") : QStringLiteral("正在重连"));
  statusDot_->SetColor(app_.EventsLive() ? Theme::Green() : Theme::Orange());
  const auto& hs = app_.Daemon().CurrentHandshake();
  processRow_->setVisible(hs.has_value());
  if (hs) process_->setText(QStringLiteral("pid %1 · 127.0.0.1:%2").arg(hs->pid).arg(hs->port));
  // A start time of 0 or less counts as unknown; formatting it would show a span reaching back to
  // 1970.
  startedRow_->setVisible(info && info->startedAt > 0);
  if (info && info->startedAt > 0)
    started_->setText(Fmt::Relative(info->startedAt, QDateTime::currentSecsSinceEpoch()));
  // Hidden until the info has arrived, so that "not known yet" is not shown as "not available".
  ocrRow_->setVisible(info.has_value());
  if (info)
    ocr_->setText(info->ocrAvailable ? QStringLiteral("可用（tesseract，在本机完成）")
                                     : QStringLiteral("不可用"));
}

// ---- the window ----

SettingsView::SettingsView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  setFixedSize(680, 560);
  setWindowTitle(QStringLiteral("设置"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  outer->addWidget(stack_);
  // The waiting page is the only one at first. The tabs are not built here, because their pages
  // ask the core for data as soon as they are created.
  waiting_ = new QWidget(stack_);
  auto* wv = new QVBoxLayout(waiting_);
  wv->setSpacing(12);
  wv->addStretch(1);
  auto* bar = new QProgressBar(waiting_);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumWidth(160);
  wv->addWidget(bar, 0, Qt::AlignCenter);
  auto* note = new QLabel(QStringLiteral("核心还没有启动，稍后再来看看"), waiting_);
  note->setAlignment(Qt::AlignCenter);
  note->setStyleSheet(QStringLiteral("color: palette(mid);"));
  wv->addWidget(note);
  wv->addStretch(1);
  stack_->addWidget(waiting_);
  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Connection) Follow();
  });
  Follow();
}

// True while the waiting page is shown, whether the connection was never ready or has been lost
// since.
bool SettingsView::Waiting() const { return stack_->currentWidget() == waiting_; }

// Chooses between the waiting page and the tabs by the connection state. It runs on each
// Connection change and may be called repeatedly, because the tabs are built the first time only.
void SettingsView::Follow() {
  bool ready = app_.CurrentConnection().state == Connection::State::Ready;
  if (ready && !tabs_) {
    // Built at the first ready state and kept through later losses of the connection, so unsaved
    // edits and the selected tab are still there when it returns.
    tabs_ = new QTabWidget(stack_);
    tabs_->addTab(new GeneralSettingsView(app_, tabs_), QStringLiteral("通用"));
    tabs_->addTab(new ModelSettingsView(app_, tabs_), QStringLiteral("模型"));
    tabs_->addTab(new CollectSettingsView(app_, tabs_), QStringLiteral("收藏"));
    tabs_->addTab(new SyncSettingsView(app_, tabs_), QStringLiteral("同步与网络"));
    tabs_->addTab(new AboutSettingsView(app_, tabs_), QStringLiteral("关于"));
    stack_->addWidget(tabs_);
  }
  // The tabs are taken only when ready, and by then the block above has made sure they exist.
  stack_->setCurrentWidget(ready ? static_cast<QWidget*>(tabs_) : waiting_);
}

}  // namespace orvane::app
