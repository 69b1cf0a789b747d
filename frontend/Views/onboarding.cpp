/*
 * Runs the welcome dialog: choosing a library, then optionally a model provider. The frame, header
 * and footer are built once, while the content of the two steps is thrown away and built anew by
 * Rebuild whenever the state behind it changes. That state is the model's library and info plus
 * detecting_, working_ and found_, which Detect and RunAction set around their calls to the model.
 * Answers can come back after the dialog has finished, so both check the alive_ token before they
 * touch the view.
 */
#include "Views/onboarding.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>

#include "Util/fmt.h"
#include "Views/components.h"
#include "Views/shell_hooks.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

constexpr char kPickMessage[] = "选择笔记库目录（含 collection_index.json），或选一个空目录来新建";

// A default-constructed font means the label keeps the one it has.
QLabel* Secondary(const QString& text, QWidget* parent, const QFont& font = QFont(), bool wrap = true) {
  auto* l = PlainLabel(text, parent);
  if (font != QFont()) l->setFont(font);
  l->setForegroundRole(QPalette::PlaceholderText);
  l->setWordWrap(wrap);
  return l;
}

// The width is in pixels. The font has to be set before the text is shortened, because the cut is
// measured with the label's own metrics; the tooltip keeps the full path.
QLabel* MonoPath(const QString& path, QWidget* parent, int width) {
  auto* l = PlainLabel({}, parent);
  l->setFont(Fonts::Mono(9));
  l->setForegroundRole(QPalette::PlaceholderText);
  // One line, shortened in the middle so both the start and the folder's name stay visible.
  l->setText(l->fontMetrics().elidedText(path, Qt::ElideMiddle, width));
  l->setToolTip(path);
  return l;
}

QWidget* Spinner(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(40, 6);
  return bar;
}

// Empties a layout, nested ones included. Widgets are hidden now and deleted later, because a
// button in the section can be the one whose click led here: its handler calls RunAction, which
// calls Rebuild, which clears the section the button sits in.
void Clear(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    // For a nested layout the item is the layout itself, so it is emptied first and then freed by
    // the delete below.
    if (QLayout* l = item->layout()) Clear(l);
    delete item;
  }
}

}  // namespace

// The names serve as menu text and are also passed unchanged to the addProvider hook, so changing
// one changes what that hook receives.
const std::vector<std::string>& ProviderPresetNames() {
  static const std::vector<std::string> kNames = {
      "OpenAI",   "Anthropic",  "DeepSeek",       "Moonshot（Kimi）",    "智谱 GLM", "阿里云百炼（通义）",
      "硅基流动", "OpenRouter", "Ollama（本机）", "其他 OpenAI 兼容接口"};
  return kNames;
}

OnboardingView::OnboardingView(AppModel& model, QWidget* parent) : QDialog(parent), model_(model) {
  setObjectName(QStringLiteral("onboarding"));
  setWindowTitle(QStringLiteral("欢迎使用 Orvane"));
  setFixedSize(620, 640);
  setWindowModality(Qt::WindowModal);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(32, 32, 32, 32);
  col->setSpacing(26);

  // Header: a tile with the app's symbol beside the welcome.
  auto* header = new QHBoxLayout;
  header->setSpacing(16);
  auto* tile = new QLabel(page);
  tile->setFixedSize(62, 62);
  tile->setAlignment(Qt::AlignCenter);
  tile->setPixmap(Theme::SymbolPixmap("tray.full.fill", 30, Qt::white));
  QColor a = Theme::Accent();
  tile->setStyleSheet(
      QStringLiteral("QLabel { border-radius: 16px; background: qlineargradient(x1:0, y1:0, x2:1, y2:1,"
                     " stop:0 %1, stop:1 %2); }")
          .arg(a.lighter(125).name(), a.name()));
  header->addWidget(tile, 0, Qt::AlignTop);
  auto* words = new QVBoxLayout;
  words->setSpacing(6);
  auto* welcome = PlainLabel(QStringLiteral("欢迎使用 Orvane"), page);
  QFont tf = Fonts::Title();
  tf.setWeight(QFont::DemiBold);
  welcome->setFont(tf);
  words->addWidget(welcome);
  words->addWidget(
      Secondary(QStringLiteral("把文章链接丢进来，抓取、判重、分类、写入笔记库这些固定流程自动完成。"
                               "只有真正需要理解内容时，才会调用模型。"),
                page));
  header->addLayout(words, 1);
  col->addLayout(header);

  // Adds a numbered heading and returns the empty layout beneath it. Rebuild clears and fills only
  // that inner layout, so badge and title stay.
  auto step = [page, col](int n, const QString& title) {
    auto* box = new QVBoxLayout;
    box->setSpacing(12);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* badge = new QLabel(QString::number(n), page);
    badge->setFixedSize(20, 20);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; border-radius: 10px;"
                                        " font-size: 12px; font-weight: bold; }")
                             .arg(Theme::Accent().name()));
    auto* t = PlainLabel(title, page);
    t->setFont(Fonts::Headline());
    row->addWidget(badge);
    row->addWidget(t);
    row->addStretch();
    box->addLayout(row);
    auto* content = new QVBoxLayout;
    box->addLayout(content);
    col->addLayout(box);
    return content;
  };
  libraryBox_ = step(1, QStringLiteral("笔记库"));
  modelBox_ = step(2, QStringLiteral("模型（可选）"));
  // Takes up the spare height, so short steps stay at the top of the page.
  col->addStretch();
  scroll->setWidget(page);
  outer->addWidget(scroll, 1);

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  outer->addWidget(line);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(16, 16, 16, 16);
  footerHint_ = Secondary(QStringLiteral("没有笔记库也可以先看看，之后随时能在设置里选择。"), this,
                          Fonts::Callout(), false);
  footer->addWidget(footerHint_);
  footer->addStretch();
  start_ = new QPushButton(QStringLiteral("开始使用"), this);
  later_ = new QPushButton(QStringLiteral("稍后再说"), this);
  // Push buttons in a dialog are auto-default unless told otherwise; without this, Enter could
  // press the button that puts the setup off.
  later_->setAutoDefault(false);
  later_->setDefault(false);
  footer->addWidget(start_);
  footer->addWidget(later_);
  outer->addLayout(footer);
  connect(start_, &QPushButton::clicked, this, &OnboardingView::Finish);
  connect(later_, &QPushButton::clicked, this, &OnboardingView::Finish);

  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Library || p == AppProperty::Info) Rebuild();
  });
  Rebuild();
}

void OnboardingView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The search starts with the first showing rather than in the constructor, and detectStarted_
  // keeps later showings from repeating it.
  if (!detectStarted_) Detect();
}

void OnboardingView::Detect() {
  detectStarted_ = true;
  // Set before Rebuild so that the section shows the search in progress.
  detecting_ = true;
  Rebuild();
  // The callback holds only a weak reference, which expires once Finish resets alive_.
  std::weak_ptr<bool> alive = alive_;
  model_.DetectLibraries([this, alive](std::optional<DetectOut> out) {
    if (alive.expired()) return;  // the sheet closed before the answer came
    // Without an answer found_ stays as it was; if it holds no candidates, the section says that
    // nothing was found.
    if (out) found_ = std::move(*out);
    detecting_ = false;
    Rebuild();
  });
}

void OnboardingView::SetDismissed() { QSettings().setValue(QStringLiteral("onboarding.dismissed"), true); }

// Both footer buttons end here, so starting and postponing alike record the dialog as dismissed.
// Resetting the token first turns the answers still under way into no-ops before the dialog
// closes.
void OnboardingView::Finish() {
  SetDismissed();
  alive_.reset();
  accept();
}

void OnboardingView::ChooseFolder() {
  auto path = model_.PickFolder(kPickMessage, "选择");
  // No path means that no folder was picked, and the section stays as it is.
  if (!path) return;
  RunAction(*path, false);
}

// Opens or creates a library while the section's buttons are disabled. The path may refer to a
// string kept in the clicked button's handler; Rebuild only schedules that button for deletion, so
// the reference is still valid when it is passed on below.
void OnboardingView::RunAction(const std::string& path, bool create) {
  working_ = true;
  Rebuild();
  std::weak_ptr<bool> alive = alive_;
  // The result flag is ignored: after success or failure alike the section is rebuilt, and the
  // model's LibraryReady decides what it shows.
  auto done = [this, alive](bool) {
    // An action still running when the sheet closed runs to its end without it.
    if (alive.expired()) return;
    working_ = false;
    Rebuild();
  };
  if (create) {
    model_.CreateLibrary(path, done);
  } else {
    model_.OpenLibrary(path, done);
  }
}

// A ready library gives a single card with a way to change it. Otherwise the upper part shows the
// search, an empty result or the candidates, and the row for choosing or creating a folder follows
// in all three cases. The widget has no parent yet; Rebuild gives it one by adding it to the
// step's layout.
QWidget* OnboardingView::LibrarySection() {
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  if (model_.LibraryReady()) {
    auto* card = new Card(14, w);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* ok = new QLabel(card);
    ok->setPixmap(Theme::SymbolPixmap("checkmark.circle.fill", 24, Theme::Green()));
    row->addWidget(ok);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = PlainLabel(QStringLiteral("已连接笔记库"), card);
    QFont f = Fonts::Callout();
    f.setWeight(QFont::Medium);
    title->setFont(f);
    texts->addWidget(title);
    const auto& lib = model_.Library();
    texts->addWidget(MonoPath(lib ? QString::fromStdString(lib->root) : QString(), card, 380));
    if (lib && lib->stats) {
      QString n = Fmt::Number(lib->stats->total);
      // An empty result from the formatter would leave the unit without a number, so plain digits
      // stand in.
      if (n.isEmpty()) n = QString::number(lib->stats->total);
      texts->addWidget(Secondary(n + QStringLiteral(" 篇文章"), card, Fonts::Caption()));
    }
    row->addLayout(texts, 1);
    auto* change = new QPushButton(QStringLiteral("更换…"), card);
    connect(change, &QPushButton::clicked, this, &OnboardingView::ChooseFolder);
    row->addWidget(change);
    card->Body()->addLayout(row);
    col->addWidget(card);
    return w;
  }
  if (detecting_) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(Spinner(w));
    row->addWidget(Secondary(QStringLiteral("正在查找已有的笔记库…"), w, QFont(), false));
    row->addStretch();
    col->addLayout(row);
  } else if (found_.candidates.empty()) {
    col->addWidget(
        Secondary(QStringLiteral("没有在常见位置找到笔记库。可以选择一个已有的目录，或者新建一个。"), w));
  } else {
    col->addWidget(Secondary(QStringLiteral("找到了这些笔记库："), w));
    for (const LibraryCandidate& c : found_.candidates) {
      auto* card = new Card(10, w);
      auto* row = new QHBoxLayout;
      row->setSpacing(10);
      auto* icon = new QLabel(card);
      icon->setPixmap(Theme::SymbolPixmap("folder.fill", 18, Theme::Accent()));
      row->addWidget(icon);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(2);
      texts->addWidget(MonoPath(QString::fromStdString(c.path), card, 360));
      QString count = QString::number(c.articles) + QStringLiteral(" 篇文章");
      if (c.isGit) count += QStringLiteral(" · Git 仓库");
      texts->addWidget(Secondary(count, card, Fonts::Caption()));
      row->addLayout(texts, 1);
      auto* use = new QPushButton(QStringLiteral("使用这个"), card);
      use->setEnabled(!working_);
      // Copied for the handler, because found_ can be replaced while the button exists.
      std::string path = c.path;
      connect(use, &QPushButton::clicked, this, [this, path] { RunAction(path, false); });
      row->addWidget(use);
      card->Body()->addLayout(row);
      col->addWidget(card);
    }
  }
  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  auto* choose = new QPushButton(QStringLiteral("选择目录…"), w);
  choose->setEnabled(!working_);
  connect(choose, &QPushButton::clicked, this, &OnboardingView::ChooseFolder);
  actions->addWidget(choose);
  // The default folder comes with the detection's answer, so before the first answer there is
  // nothing to offer for creation.
  if (!found_.defaultRoot.empty()) {
    auto* create = new QPushButton(QStringLiteral("新建笔记库"), w);
    create->setEnabled(!working_);
    std::string root = found_.defaultRoot;
    connect(create, &QPushButton::clicked, this, [this, root] { RunAction(root, true); });
    actions->addWidget(create);
    // MonoPath shortens the text for its own font. The caption font set next has other widths, so
    // the path is measured again for the same 240 pixels.
    auto* where = MonoPath(QString::fromStdString(found_.defaultRoot), w, 240);
    where->setFont(Fonts::Caption());
    where->setText(
        where->fontMetrics().elidedText(QString::fromStdString(found_.defaultRoot), Qt::ElideMiddle, 240));
    actions->addWidget(where);
  }
  if (working_) actions->addWidget(Spinner(w));
  actions->addStretch();
  col->addLayout(actions);
  col->addWidget(
      Secondary(QStringLiteral("笔记库就是一个普通目录，不会被锁进 Orvane 的私有格式。选一个空目录会新建，"
                               "选已有的会直接接管，已有文件不会被改动。"),
                w, Fonts::Caption()));
  return w;
}

// Shows a card once the model reports a usable provider, otherwise a button whose menu offers the
// presets. Info may not have arrived yet; that counts as not configured.
QWidget* OnboardingView::ModelSection() {
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  const auto& info = model_.Info();
  if (info && info->llmReady) {
    auto* card = new Card(12, w);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* ok = new QLabel(card);
    ok->setPixmap(Theme::SymbolPixmap("checkmark.circle.fill", 18, Theme::Green()));
    row->addWidget(ok);
    auto* t = PlainLabel(QStringLiteral("已配置模型"), card);
    QFont f = Fonts::Callout();
    f.setWeight(QFont::Medium);
    t->setFont(f);
    row->addWidget(t);
    row->addStretch();
    auto* manage = new QPushButton(QStringLiteral("管理…"), card);
    manage->setFlat(true);
    connect(manage, &QPushButton::clicked, this, [] { ShellHooks::OpenSettings(SettingsTab::Models); });
    row->addWidget(manage);
    card->Body()->addLayout(row);
    col->addWidget(card);
  } else {
    auto* add = new QToolButton(w);
    add->setText(QStringLiteral("+ 添加模型供应商"));
    add->setAutoRaise(true);
    add->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(add);
    for (const std::string& name : ProviderPresetNames()) {
      menu->addAction(QString::fromStdString(name), this, [this, name] {
        // The hook is looked up when an entry is chosen, so it may be set after the menu was
        // built; without it the choice does nothing.
        if (ShellHooks::Shared().addProvider) ShellHooks::Shared().addProvider(this, name);
      });
    }
    add->setMenu(menu);
    col->addWidget(add, 0, Qt::AlignLeft);
  }
  col->addWidget(Secondary(
      QStringLiteral("收藏、判重、搜索都不需要模型。配置后可以生成摘要、让助手回答关于笔记库的问题；"
                     "也可以稍后在设置里添加。"),
      w, Fonts::Caption()));
  return w;
}

// Replaces both sections and sets the footer to match. It reads the current state only, so callers
// change their flags first and then call it.
void OnboardingView::Rebuild() {
  Clear(libraryBox_);
  Clear(modelBox_);
  // Shown at once: a widget added to a visible window otherwise appears only a turn later.
  QWidget* library = LibrarySection();
  QWidget* models = ModelSection();
  libraryBox_->addWidget(library);
  modelBox_->addWidget(models);
  library->show();
  models->show();
  bool ready = model_.LibraryReady();
  footerHint_->setVisible(!ready);
  start_->setVisible(ready);
  // Start answers to Enter only once a library is ready, and only then is it visible; until that
  // point the hint and the postponing button take its place.
  start_->setDefault(ready);
  later_->setVisible(!ready);
}

QStringList OnboardingView::VisibleTexts() const {
  QStringList out;
  for (auto* l : findChildren<QLabel*>()) {
    // Visibility is judged relative to the dialog, so the list is right even before it is shown.
    // It also leaves out cleared widgets, which are hidden but still children until their
    // deletion.
    if (l->isVisibleTo(this) && !l->text().isEmpty() && l->parent() != nullptr) out << l->text();
  }
  for (auto* b : findChildren<QAbstractButton*>()) {
    if (b->isVisibleTo(this) && !b->text().isEmpty()) out << b->text();
  }
  return out;
}

// Returns the first visible button with exactly this text, or null. The visibility check matters
// after a rebuild, when an old button with the same text may still await deletion.
QPushButton* OnboardingView::Button(const QString& text) const {
  for (auto* b : findChildren<QPushButton*>()) {
    if (b->text() == text && b->isVisibleTo(this)) return b;
  }
  return nullptr;
}

}  // namespace orvane::app
