/*
 * Shows one article: it fetches the article, builds the page in a text document and adds a toolbar
 * and a table of contents. Load() sends the request, its answer fills detail_ or error_, and
 * Show() picks the page, failure or spinner widget from those two. Render() writes head and
 * summary at once and leaves the body to a progressive renderer that adds to rendered_. Pictures
 * and code bodies are single object characters, whose handlers find their data by index in
 * imageViews_ and rendered_, so a redraw must reset these together. Answers that arrive late are
 * checked against alive_ and generation_ before they touch the reader.
 */
#include "Views/Reader/article_reader.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStackedLayout>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <limits>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Util/fmt.h"
#include "Util/qt_text.h"
#include "Util/workspace.h"
#include "Views/Library/library_list_model.h"
#include "Views/Reader/article_edit_sheet.h"
#include "Views/Reader/article_image_view.h"
#include "Views/Reader/image_store.h"
#include "Views/Reader/recheck_sheet.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

// App-internal link schemes of the header: they move the app, never leave it.
constexpr char kCategoryScheme[] = "orvane-category";
constexpr char kTagScheme[] = "orvane-tag";
constexpr char kAuthorScheme[] = "orvane-author";

// A header link of one of the app's own schemes, its value percent-encoded in the path.
QString OwnLink(const char* scheme, const std::string& value) {
  // The encoded value can itself hold sequences such as "%23", which look like place markers.
  // Passing both arguments in one arg() call fills them in a single pass; chained calls could
  // replace a piece of the value. A tag "C#" becomes "orvane-tag:C%23", where a bare "#" would
  // start the URL's fragment.
  return QStringLiteral("%1:%2").arg(QLatin1String(scheme),
                                     QString::fromUtf8(QUrl::toPercentEncoding(Q(value))));
}

QString LinkValue(const QUrl& url) {
  // The path is taken still encoded and decoded exactly once, the reverse of OwnLink(): "100%25"
  // comes back as "100%".
  return QUrl::fromPercentEncoding(url.path(QUrl::FullyEncoded).toUtf8());
}

// One slot shared by all readers, made on first use. While it holds a function, Ask() calls that
// instead of opening a message box.
std::function<int(const Platform::Alert&)>& AskerSlot() {
  static std::function<int(const Platform::Alert&)> asker;
  return asker;
}

QProgressBar* Spinner(QWidget* parent, int width) {
  auto* bar = new QProgressBar(parent);
  // A range of 0 to 0 puts a QProgressBar in its busy mode, which shows movement without a value.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(width, 6);
  return bar;
}

// The page's text view. A copy takes every code block the selection spans as its code, and a
// selection made inside one code block (which the view itself knows nothing of) as it stands.
class ReaderPage : public QTextBrowser {
 public:
  ReaderPage(std::function<const QString*(int)> code, std::function<QString()> codeSelection, QWidget* parent)
      : QTextBrowser(parent), code_(std::move(code)), codeSelection_(std::move(codeSelection)) {}

 protected:
  // Qt calls this for a copy or drag of the page's own selection and takes ownership of the
  // returned object. The code lookup is passed along because a code block is just one object
  // character in the document.
  QMimeData* createMimeDataFromSelection() const override {
    auto* data = new QMimeData;
    data->setText(render::PlainText(textCursor(), code_));
    return data;
  }

  void keyPressEvent(QKeyEvent* event) override {
    // The code selection is asked first; with none, CopyCode() returns false and the browser's own
    // copy runs.
    if (event->matches(QKeySequence::Copy) && CopyCode()) return event->accept();
    QTextBrowser::keyPressEvent(event);
  }

  void contextMenuEvent(QContextMenuEvent* event) override {
    if (codeSelection_().isEmpty()) return QTextBrowser::contextMenuEvent(event);
    // createStandardContextMenu() expects document coordinates, while the event gives a viewport
    // position, so the scroll offsets are added. The caller owns the returned menu, hence the
    // unique_ptr; exec() blocks until the menu is closed.
    QPoint at = event->pos() + QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
    std::unique_ptr<QMenu> menu(createStandardContextMenu(at));
    for (QAction* action : menu->actions()) {
      if (action->objectName() != QLatin1String("edit-copy")) continue;
      // The standard copy action works on the text cursor's selection and is disabled when there
      // is none. Its old connection is removed, or it would run beside the new one, and it is
      // enabled by hand.
      action->disconnect();
      action->setEnabled(true);
      connect(action, &QAction::triggered, this, [this] { CopyCode(); });
    }
    menu->exec(event->globalPos());
  }

 private:
  // False means that no code is selected and nothing was copied, which tells keyPressEvent() to
  // fall back to the page's copy.
  bool CopyCode() const {
    QString text = codeSelection_();
    if (text.isEmpty()) return false;
    Workspace::CopyText(text);
    return true;
  }

  std::function<const QString*(int)> code_;
  std::function<QString()> codeSelection_;
};

}  // namespace

namespace reader {

std::optional<QString> PublishedDate(const Article& a) {
  QString published = Q(a.published);
  if (published.isEmpty()) return std::nullopt;
  // The library files a page without a date of its own under the day it was collected: a bare
  // date equal to the collection day is that stand-in, not the page's.
  if (published.size() <= 10 && published == Q(a.collectedAt).left(10)) return std::nullopt;
  return published.left(10);
}

// Joins number, publication date, collection day and length; parts without a value are left out
// along with their separator. spacedWords counts only when the stored count is 0, so at most one
// length is shown.
QString MetaLine(const Article& a, int64_t spacedWords) {
  QStringList parts;
  parts << QStringLiteral("#%1").arg(a.seq);
  if (auto date = PublishedDate(a)) parts << QStringLiteral("发布 ") + *date;
  parts << Q(a.collectedAt).left(10);
  // The stored count is of CJK characters; an article in a spaced script shows its words.
  if (a.wordCount > 0) {
    parts << Fmt::Words(a.wordCount);
  } else if (spacedWords > 0) {
    parts << Fmt::SpacedWords(spacedWords);
  }
  return parts.join(QStringLiteral(" · "));
}

// The smallest level in the list, not the first one, is the margin for indentation. Levels 3, 2, 3
// give 2, so the 3s are one step in. An empty list gives 1.
int64_t BaseLevel(const std::vector<TOCItem>& items) {
  if (items.empty()) return 1;
  int64_t base = items.front().level;
  for (const TOCItem& t : items) base = std::min(base, t.level);
  return base;
}

// The order of the buttons matters: index 0 is both the one marked destructive and the answer
// Delete() goes ahead on.
Platform::Alert DeleteAlert(const Article& a) {
  return {Platform::AlertStyle::Warning,
          "删除《" + a.title + "》？",
          "文章目录会被移到笔记库的 .orvane/trash 里，需要时可以手动找回。",
          {"删除", "取消"},
          0};
}

// A list of what may leave the app. A link without a scheme has an empty one and is refused like
// any other that is not named here.
bool LinkAllowed(const QUrl& url) {
  QString s = url.scheme().toLower();
  return s == QStringLiteral("http") || s == QStringLiteral("https") || s == QStringLiteral("mailto");
}

}  // namespace reader

TOCPanel::TOCPanel(const std::vector<TOCItem>& items, std::function<void(const std::string&)> onSelect,
                   QWidget* parent)
    : QWidget(parent) {
  setFixedWidth(232);
  setObjectName(QStringLiteral("toc"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#toc { background: rgba(0,0,0,8); }"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(2);
  auto* title = PlainLabel(QStringLiteral("目录"), this);
  QFont tf = title->font();
  tf.setPointSizeF(8.5);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  title->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(title);
  col->addSpacing(6);
  list_ = new QListWidget(this);
  list_->setFrameShape(QFrame::NoFrame);
  // Rows are plain buttons: a click jumps and leaves nothing selected, hovered or focused behind.
  list_->setStyleSheet(
      QStringLiteral("QListWidget { background: transparent; }"
                     " QListWidget::item, QListWidget::item:hover, QListWidget::item:selected { background: "
                     "transparent; }"));
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setFocusPolicy(Qt::NoFocus);
  list_->setWordWrap(true);
  list_->setTextElideMode(Qt::ElideRight);
  int64_t base = reader::BaseLevel(items);
  for (const TOCItem& t : items) {
    auto* item = new QListWidgetItem(Q(t.title), list_);
    // The anchor id travels with the row, and the click handler below reads it back, so titles may
    // repeat without confusion.
    item->setData(Qt::UserRole, Q(t.id));
    QFont f = list_->font();
    f.setPointSizeF(9);
    bool top = t.level == base;
    f.setWeight(top ? QFont::Medium : QFont::Normal);
    item->setFont(f);
    if (!top) item->setForeground(Theme::Secondary());
    // Deeper headings step in 12 points a level.
    item->setData(Qt::UserRole + 1, static_cast<int>(std::max<int64_t>(0, t.level - base) * 12));
    QFontMetrics fm(f);
    // Each row reserves two lines of its own font plus 6 pixels, leaving room for a title that
    // wraps once.
    item->setSizeHint(QSize(0, fm.lineSpacing() * 2 + 6));
    // The visible indentation is made of spaces, three a level below the base: with base 2, a
    // level 4 heading gets six. The text set when the item was created is replaced here.
    item->setText(QString(static_cast<int>(std::max<int64_t>(0, t.level - base) * 3), u' ') + Q(t.title));
  }
  connect(list_, &QListWidget::itemClicked, this,
          [onSelect](QListWidgetItem* item) { onSelect(item->data(Qt::UserRole).toString().toStdString()); });
  col->addWidget(list_, 1);
}

ArticleReader::ArticleReader(AppModel& model, std::string articleID, QWidget* parent)
    : QWidget(parent), model_(model), articleID_(std::move(articleID)), store_(ImageStore::Shared()) {
  QSettings settings;
  // The stored size is held to 12 to 26, the same bounds the two menu actions use. The settings
  // are read before BuildToolbar() runs, because the check marks there are set from them.
  fontSize_ = std::clamp(settings.value(QStringLiteral("reader.fontSize"), 16.0).toDouble(), 12.0, 26.0);
  serif_ = settings.value(QStringLiteral("reader.serif"), false).toBool();
  showTOC_ = settings.value(QStringLiteral("reader.showTOC"), true).toBool();
  showSummary_ = settings.value(QStringLiteral("reader.showSummary"), true).toBool();

  stack_ = new QStackedLayout(this);
  spinner_ = new QWidget(this);
  auto* sc = new QVBoxLayout(spinner_);
  sc->addStretch();
  sc->addWidget(Spinner(spinner_, 120), 0, Qt::AlignHCenter);
  sc->addStretch();
  failed_ = new QWidget(this);
  auto* fc = new QVBoxLayout(failed_);
  fc->addStretch();
  auto* ft = PlainLabel(QStringLiteral("无法打开这篇文章"), failed_);
  ft->setFont(Fonts::Headline());
  ft->setAlignment(Qt::AlignCenter);
  failedText_ = PlainLabel({}, failed_);
  failedText_->setAlignment(Qt::AlignCenter);
  failedText_->setWordWrap(true);
  failedText_->setForegroundRole(QPalette::PlaceholderText);
  fc->addWidget(ft);
  fc->addWidget(failedText_);
  fc->addStretch();

  page_ = new QWidget(this);
  auto* pc = new QVBoxLayout(page_);
  pc->setContentsMargins(0, 0, 0, 0);
  pc->setSpacing(0);
  pc->addWidget(BuildToolbar());
  split_ = new QSplitter(Qt::Horizontal, page_);
  split_->setChildrenCollapsible(false);
  // Both the page and the code handler use this lookup. It reads rendered_ at the time of the call
  // and returns a pointer into its vector, so the pointer must not be kept across a render or a
  // further slice. An index out of range gives null.
  auto code = [this](int index) -> const QString* {
    return index >= 0 && static_cast<size_t>(index) < rendered_.codes.size()
               ? &rendered_.codes[static_cast<size_t>(index)]
               : nullptr;
  };
  // The second function reads codeObjects_ when it is called, not now: that object is created
  // further down, since its handler is registered on this view's document.
  body_ = new ReaderPage(
      code, [this] { return codeObjects_->SelectedText(); }, split_);
  body_->setObjectName(QStringLiteral("readerBody"));
  // With its own navigation off, the browser only emits anchorClicked. Otherwise a click would
  // make it load the link in place of the article; OnLink() decides instead.
  body_->setOpenLinks(false);
  body_->setOpenExternalLinks(false);
  body_->setFrameShape(QFrame::NoFrame);
  body_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                 Qt::LinksAccessibleByKeyboard);
  connect(body_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { OnLink(url); });
  // The page is built from many inserts and format changes made by code; an undo history would
  // record them all.
  body_->document()->setUndoRedoEnabled(false);
  // A picture's object can be in the document before AddImageViews() has made its view, so the
  // lookup answers null for an index it does not have yet.
  imageObjects_ = new ImageObjects(
      [this](int index) {
        return index >= 0 && static_cast<size_t>(index) < imageViews_.size()
                   ? imageViews_[static_cast<size_t>(index)]
                   : nullptr;
      },
      this);
  body_->document()->documentLayout()->registerHandler(kImageObjectType, imageObjects_);
  codeObjects_ = new CodeObjects(code, this);
  body_->document()->documentLayout()->registerHandler(kCodeObjectType, codeObjects_);
  // A selection of the page's text ends the one inside a code block.
  connect(body_, &QTextEdit::selectionChanged, this, [this] {
    // The signal also comes when a page selection is dropped, as SelectInCode() does itself, so
    // only a selection that holds something ends the code's.
    if (body_->textCursor().hasSelection()) ClearCodeSelection();
  });
  // Mouse and wheel events go to the viewport of a scroll area, not to the browser widget. The
  // filter sees them first and can keep them from the browser.
  body_->viewport()->installEventFilter(this);
  connect(body_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { LoadVisibleImages(); });
  split_->addWidget(body_);
  pc->addWidget(split_, 1);
  // The busy indicator lies over whatever the reader shows, in its top-right corner.
  busy_ = Spinner(this, 40);
  busy_->hide();

  stack_->addWidget(spinner_);
  stack_->addWidget(failed_);
  stack_->addWidget(page_);

  // A library change reloads the article in view.
  connect(&model_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::LibraryRevision) Load();
  });
  // The first load comes last: it calls Show(), which needs the stack, the toolbar button and the
  // busy indicator to exist.
  Load();
}

ArticleReader::~ArticleReader() {
  if (loading_) loading_->Cancel();
  // The document outlives the views it would ask for its image blocks' sizes.
  imageObjects_->Detach();
  // Child widgets are deleted in the QWidget base destructor, after this class's members are gone.
  // A layout or paint at that point must not reach the lookup, which reads rendered_.
  codeObjects_->Detach();
}

QWidget* ArticleReader::BuildToolbar() {
  auto* bar = new QWidget(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 6, 12, 6);
  row->addStretch();
  tocButton_ = new QToolButton(bar);
  tocButton_->setText(QStringLiteral("目录"));
  tocButton_->setToolTip(QStringLiteral("显示或隐藏目录"));
  tocButton_->setAutoRaise(true);
  connect(tocButton_, &QToolButton::clicked, this, [this] {
    showTOC_ = !showTOC_;
    QSettings().setValue(QStringLiteral("reader.showTOC"), showTOC_);
    // Show() only changes visibility, so hiding the contents keeps the reading position. The type
    // settings below call Render(), which rebuilds the document and starts again at the top.
    Show();
  });
  row->addWidget(tocButton_);

  auto* type = new QToolButton(bar);
  type->setText(QStringLiteral("排版"));
  type->setAutoRaise(true);
  type->setPopupMode(QToolButton::InstantPopup);
  auto* typeMenu = new QMenu(type);
  QAction* bigger = typeMenu->addAction(QStringLiteral("放大字号"), this,
                                        [this] { SetFontSize(std::min(26.0, fontSize_ + 1)); });
  bigger->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Plus));
  QAction* smaller = typeMenu->addAction(QStringLiteral("缩小字号"), this,
                                         [this] { SetFontSize(std::max(12.0, fontSize_ - 1)); });
  smaller->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus));
  // The actions are added to the reader as well, so that their shortcuts belong to it and not just
  // to the popup menu.
  addAction(bigger);
  addAction(smaller);
  typeMenu->addSeparator();
  QAction* serif = typeMenu->addAction(QStringLiteral("衬线字体"));
  serif->setCheckable(true);
  // Checked before the signal is connected. A toggled signal now would call Render() while the
  // constructor has not yet made the body view and the busy indicator.
  serif->setChecked(serif_);
  connect(serif, &QAction::toggled, this, [this](bool on) {
    serif_ = on;
    QSettings().setValue(QStringLiteral("reader.serif"), on);
    Render();
  });
  QAction* summary = typeMenu->addAction(QStringLiteral("显示摘要"));
  summary->setCheckable(true);
  // Set before connecting for the same reason as the serif action.
  summary->setChecked(showSummary_);
  connect(summary, &QAction::toggled, this, [this](bool on) {
    showSummary_ = on;
    QSettings().setValue(QStringLiteral("reader.showSummary"), on);
    Render();
  });
  type->setMenu(typeMenu);
  row->addWidget(type);

  auto* more = new QToolButton(bar);
  more->setText(QStringLiteral("更多"));
  more->setAutoRaise(true);
  more->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(more);
  // The menu is filled anew each time it opens, so its entries match the article now loaded.
  connect(menu, &QMenu::aboutToShow, this, [this, menu] {
    menu->clear();
    if (!detail_) return;
    // The actions capture copies of the article, link and folder. They keep referring to what the
    // menu was opened for even if a reload replaces detail_.
    Article ref = detail_->ref;
    if (!ref.url.empty()) {
      QString url = Q(ref.url);
      menu->addAction(QStringLiteral("打开原文"), this, [url] { OpenExternally(url); });
      menu->addAction(QStringLiteral("复制链接"), this, [this, url] {
        QGuiApplication::clipboard()->clear();
        QGuiApplication::clipboard()->setText(url);
        model_.ShowToast("链接已复制", false);
      });
    }
    // The article's folder, shown the way the library's rows show it.
    QString dir = Q(detail_->baseDir);
    menu->addAction(QStringLiteral("在文件管理器中显示"), this, [dir] { Workspace::Reveal(dir); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("编辑信息…"), this, [this, ref] {
      auto* sheet = new ArticleEditSheet(model_, ref, this);
      sheet->setAttribute(Qt::WA_DeleteOnClose);
      sheet->open();
    });
    // Offered only while the present summary came from something other than the language model.
    if (detail_->summaryMode != jobs::Summarizer::LLM)
      menu->addAction(QStringLiteral("重新生成摘要"), this, [this] { Resummarize(); });
    menu->addAction(QStringLiteral("复查文件与图片"), this, [this] { Recheck(false); });
    menu->addAction(QStringLiteral("复查并对比线上原文"), this, [this] { Recheck(true); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("删除…"), this, [this, ref] { Delete(ref); });
  });
  more->setMenu(menu);
  row->addWidget(more);
  return bar;
}

void ArticleReader::SetAsker(std::function<int(const Platform::Alert&)> asker) {
  AskerSlot() = std::move(asker);
}

// Returns the index of the pressed button in alert.buttons, or -1 if none of them was pressed.
// With an asker installed, its answer is returned unchanged and no window opens.
int ArticleReader::Ask(const Platform::Alert& alert) {
  if (AskerSlot()) return AskerSlot()(alert);
  // The question names the article: its title is shown as plain text, never as markup.
  QMessageBox box(
      alert.style == Platform::AlertStyle::Warning ? QMessageBox::Warning : QMessageBox::Information,
      QString(), QString(), QMessageBox::NoButton, this);
  box.setTextFormat(Qt::PlainText);
  box.setText(Q(alert.title));
  box.setInformativeText(Q(alert.text));
  std::vector<QAbstractButton*> buttons;
  for (size_t i = 0; i < alert.buttons.size(); ++i) {
    // The destructive test comes first, so in the delete question button 0 is destructive, not
    // accepting, and button 1 rejects. Being the single reject button, that one is also what
    // Escape presses.
    auto role = static_cast<int>(i) == alert.destructiveButton ? QMessageBox::DestructiveRole
                : i == 0                                       ? QMessageBox::AcceptRole
                                                               : QMessageBox::RejectRole;
    buttons.push_back(box.addButton(Q(alert.buttons[i]), role));
  }
  box.exec();
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  }
  return -1;
}

void ArticleReader::Delete(const Article& ref) {
  // Only 0 goes on: cancelling gives 1, and a box closed without a button gives -1.
  if (Ask(reader::DeleteAlert(ref)) != 0) return;
  if (model_.API() == nullptr)
    return model_.Report(CallFailure{false, APIError::Unreachable("核心尚未就绪")});
  // The outcome belongs to the app, not to this reader: it may be gone when the answer comes.
  QPointer<AppModel> app(&model_);
  model_.API()->RoundTrip("library/delete", QJsonObject{{"id", Q(ref.id)}}, std::nullopt,
                          [app](CallResult<QByteArray> r) {
                            if (!app) return;
                            if (!r) return app->Report(r.error());
                            // Closing the reader first keeps the pane from asking for the article that is
                            // gone.
                            app->SetOpenArticle(std::nullopt);
                            app->ShowToast("已删除", false);
                          });
}

// Setting the same article again does nothing, so it is not a way to reload. For another one the
// picture store is emptied before the new article asks for its own.
void ArticleReader::SetArticle(std::string articleID) {
  if (articleID == articleID_) return;
  articleID_ = std::move(articleID);
  store_.RemoveAll();
  Load();
}

void ArticleReader::Load() {
  // An answer remembers the number of the load that asked for it. Cancelling the old request is
  // not enough on its own, as its answer may already be on the way.
  ++generation_;
  if (loading_) loading_->Cancel();
  // Another article clears the page at once; the same one (by id or number) stays while it reloads.
  if (detail_ && detail_->ref.id != articleID_ && std::to_string(detail_->ref.seq) != articleID_)
    detail_.reset();
  // With the error gone, Show() falls to the spinner when no article is held, and leaves the page
  // up when one is.
  error_.reset();
  Show();
  if (model_.API() == nullptr) {
    // Without an API there will be no answer to wait for, so the failure is shown at once and a
    // page still on display is given up.
    error_ = APIError::Unreachable("核心尚未就绪").message;
    detail_.reset();
    Show();
    return;
  }
  uint64_t generation = generation_;
  std::weak_ptr<bool> alive = alive_;
  loading_ =
      model_.API()->Post<ArticleDetail>("library/get", QJsonObject{{"id", Q(articleID_)}}, std::nullopt,
                                        [this, alive, generation](CallResult<ArticleDetail> r) {
                                          // The order matters: generation_ is read through this,
                                          // which may be dangling once alive has expired. alive_
                                          // is a member, so the weak pointer expires with the
                                          // reader.
                                          if (alive.expired() || generation != generation_) return;
                                          if (!r) {
                                            // A cancelled request is no failure to show; whoever
                                            // cancelled it has already set the state or is tearing
                                            // the reader down.
                                            if (r.error().cancelled) return;
                                            error_ = r.error().error.message;
                                            detail_.reset();
                                            Show();
                                            return;
                                          }
                                          detail_ = std::move(*r);
                                          // Render() ends in Show(), so the switch from the
                                          // spinner to the page needs no call of its own.
                                          Render();
                                        });
}

// Uses the same precedence as Show(): an article wins over an error, and neither means loading.
ArticleReader::State ArticleReader::CurrentState() const {
  if (detail_) return State::Loaded;
  if (error_) return State::Failed;
  return State::Loading;
}

QString ArticleReader::ErrorText() const { return error_ ? Q(*error_) : QString(); }

// Derives what is visible from the current members and changes none of the article's state, so it
// may be called after any change to them.
void ArticleReader::Show() {
  if (detail_) {
    stack_->setCurrentWidget(page_);
  } else if (error_) {
    failedText_->setText(Q(*error_));
    stack_->setCurrentWidget(failed_);
  } else {
    stack_->setCurrentWidget(spinner_);
  }
  bool withTOC = detail_ && !detail_->toc.empty();
  tocButton_->setVisible(withTOC);
  // toc_ is null until a body with headings has been drawn. The button follows the article alone,
  // so a contents list the user has hidden can be brought back.
  if (toc_ != nullptr) toc_->setVisible(withTOC && showTOC_);
  busy_->setVisible(resummarizing_ || rechecking_);
  PlaceBusy();
}

void ArticleReader::PlaceBusy() {
  constexpr int kPad = 14;
  // The indicator belongs to no layout, so it is placed by hand and raised above the current page.
  // In a reader 300 wide, the 40 wide bar sits at x 246; in a very narrow one it stops at 0.
  busy_->move(std::max(0, width() - busy_->width() - kPad), kPad);
  busy_->raise();
}

// The size is taken as given; the menu actions keep it between 12 and 26 before calling.
void ArticleReader::SetFontSize(double size) {
  fontSize_ = size;
  QSettings().setValue(QStringLiteral("reader.fontSize"), size);
  Render();
}

// Rebuilds the whole document from detail_: old content out, then head, optional summary card and
// body. Every change of type goes through here, so scroll position and selections do not survive
// it.
void ArticleReader::Render() {
  if (!detail_) return Show();
  ++renderGeneration_;  // images asked for by an earlier drawing land nowhere
  const ArticleDetail& d = *detail_;
  RenderContext ctx{d.ref.id, d.baseDir, fontSize_, serif_, 0};
  QTextDocument* doc = body_->document();
  ClearDocument();
  // Text is only ever inserted as text: nothing in an article is read as markup.
  QTextCursor c(doc);
  // One edit block around head and summary makes the document lay them out once instead of after
  // each insert. It is closed before the body begins, which arrives in slices of its own.
  c.beginEditBlock();
  QTextCharFormat plain = InsertHead(c, d);
  // Emptied before the summary, not before the body: the summary and the body record into the same
  // lists, and the summary's entries come first.
  rendered_ = {};
  if (showSummary_ && !d.summaryBlocks.empty()) InsertSummary(c, d, ctx, plain);
  // Leaves an empty block at the end, 22 below the head or the card, for the body to continue
  // from.
  c.insertBlock(QTextBlockFormat(), plain);
  QTextBlockFormat gap;
  gap.setTopMargin(22);
  c.setBlockFormat(gap);
  c.endEditBlock();
  StartBody(d, ctx);
  Show();
}

void ArticleReader::ClearDocument() {
  QTextDocument* doc = body_->document();
  // The views of the earlier drawing go with it; answers for them land nowhere.
  imageViews_.clear();
  // The views are children of imageRoot_, so this one delete frees them all. The list is cleared
  // first so that the lookup gives null, not a dangling pointer, if the document asks for a size
  // meanwhile.
  delete imageRoot_;
  imageRoot_ = new QObject(this);
  codeObjects_->Reset();
  // A drag under way holds an index into the old code blocks, which means nothing in the next
  // drawing.
  codeDrag_.reset();
  doc->clear();
  // The page's own margins: 36 points at the sides, 28 above and below.
  QTextFrameFormat root = doc->rootFrame()->frameFormat();
  root.setLeftMargin(36);
  root.setRightMargin(36);
  root.setTopMargin(28);
  root.setBottomMargin(28);
  // setDocumentMargin() writes its value to the root frame's margins too, so it must come before
  // the frame format below or it would wipe the four margins out.
  doc->setDocumentMargin(0);
  doc->rootFrame()->setFrameFormat(root);
}

// Writes title, details, tags, source and closing rule at the cursor, leaving out lines with
// nothing to show. The returned small grey format is what Render() and InsertSummary() go on with.
QTextCharFormat ArticleReader::InsertHead(QTextCursor& c, const ArticleDetail& d) {
  QTextCharFormat title;
  QFont tf = QApplication::font();
  // The title is 1.9 times the body size and the details below 0.8 times: at 16 that is 30.4 and
  // 12.8 before the point scale is applied.
  tf.setPointSizeF(fontSize_ * 1.9 * render::kPointScale);
  tf.setBold(true);
  if (serif_) tf.setFamilies({QStringLiteral("Noto Serif CJK SC"), QStringLiteral("serif")});
  title.setFont(tf);
  QTextBlockFormat tb;
  tb.setLineHeight(4, QTextBlockFormat::LineDistanceHeight);
  c.setBlockFormat(tb);
  c.insertText(Q(d.ref.title), title);

  QTextBlockFormat meta;
  meta.setTopMargin(10);
  QTextCharFormat plain;
  QFont pf = QApplication::font();
  pf.setPointSizeF(fontSize_ * 0.8 * render::kPointScale);
  plain.setFont(pf);
  plain.setForeground(Theme::Secondary());
  c.insertBlock(meta, plain);
  QTextCharFormat cat = plain;
  cat.setForeground(Theme::Accent());
  cat.setAnchor(true);
  cat.setAnchorHref(QStringLiteral("%1:%2").arg(QLatin1String(kCategoryScheme), Q(d.ref.category)));
  c.insertText(
      Theme::Glyph("folder") + QStringLiteral(" ") + Q(model_.CategoryName(d.ref.category, std::nullopt)),
      cat);
  // Spaces between links are inserted in the plain format, so they are not part of the link on
  // either side.
  c.insertText(QStringLiteral("   "), plain);
  if (!d.ref.author.empty()) {
    QTextCharFormat author = plain;
    author.setAnchor(true);
    author.setAnchorHref(OwnLink(kAuthorScheme, d.ref.author));
    author.setToolTip(QStringLiteral("查看这个作者的全部文章"));
    c.insertText(Theme::Glyph("person") + QStringLiteral(" ") + Q(d.ref.author), author);
    c.insertText(QStringLiteral("   "), plain);
  }
  // Words are counted from the text only when the stored count is 0 and there is markdown.
  // Otherwise 0 is passed, which MetaLine() takes as nothing to show.
  c.insertText(reader::MetaLine(d.ref, d.ref.wordCount > 0 || !d.markdown
                                           ? 0
                                           : Fmt::CountSpacedWords(QString::fromStdString(*d.markdown))),
               plain);
  if (!d.ref.tags.empty()) {
    c.insertBlock(meta, plain);
    for (const std::string& tag : d.ref.tags) {
      QTextCharFormat chip = plain;
      chip.setBackground(QColor(0, 0, 0, 15));
      chip.setAnchor(true);
      chip.setAnchorHref(OwnLink(kTagScheme, tag));
      c.insertText(QStringLiteral(" ") + Q(tag) + QStringLiteral(" "), chip);
      c.insertText(QStringLiteral("  "), plain);
    }
  }
  if (!d.ref.url.empty()) {
    c.insertBlock(meta, plain);
    QTextCharFormat src = plain;
    src.setForeground(Theme::Accent());
    src.setAnchor(true);
    src.setAnchorHref(Q(d.ref.url));
    src.setToolTip(Q(d.ref.url));
    // The source's name labels the link; without one, the host of the address stands in.
    QString label = d.ref.source.empty() ? Fmt::Host(Q(d.ref.url)) : Q(d.ref.source);
    c.insertText(label + QStringLiteral(" ↗"), src);
  }
  QTextBlockFormat rule;
  rule.setTopMargin(4);
  rule.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth,
                   QTextLength(QTextLength::PercentageLength, 100));
  c.insertBlock(rule, plain);
  c.block().setUserState(1);
  return plain;
}

void ArticleReader::InsertSummary(QTextCursor& c, const ArticleDetail& d, const RenderContext& ctx,
                                  const QTextCharFormat& plain) {
  // The card gets a block of its own, so the frame does not start inside the block that carries
  // the rule.
  c.insertBlock(QTextBlockFormat(), plain);
  QTextFrameFormat card;
  QColor bg = Theme::Accent();
  bg.setAlphaF(0.07F);
  card.setBackground(bg);
  card.setPadding(16);
  card.setTopMargin(22);
  QTextFrame* frame = c.insertFrame(card);
  QTextCharFormat label = plain;
  label.setForeground(Theme::Accent());
  label.setFontWeight(QFont::DemiBold);
  c.insertText(Theme::Glyph("text.badge.checkmark") + QStringLiteral(" 摘要"), label);
  c.block().setUserState(1);
  RenderContext sctx = ctx;
  // The summary is 1.5 smaller than the body but not below 13: a body of 16 gives 14.5, and one of
  // 14 gives 13, not 12.5.
  sctx.fontSize = std::max(fontSize_ - 1.5, 13.0);
  RenderBlocks(c, d.summaryBlocks, sctx, rendered_, false);
  // The cursor is still inside the card. It goes to the card's last position and then one block
  // on; without this the body would be written into the card.
  c.setPosition(frame->lastPosition());
  c.movePosition(QTextCursor::NextBlock);
}

void ArticleReader::StartBody(const ArticleDetail& d, const RenderContext& ctx) {
  QTextDocument* doc = body_->document();
  // The body goes down a slice at a time: a long article shows its start at once and the
  // window keeps answering while the rest is laid down.
  if (progressive_ != nullptr) {
    // deleteLater() frees the old renderer only back in the event loop. It is stopped now so that
    // it adds nothing to the new document before then.
    progressive_->Stop();
    progressive_->deleteLater();
  }
  progressive_ = new ProgressiveRender(*doc, d.blocks, ctx, rendered_, this);
  // The views are made first, because LoadVisibleImages() walks only the views that exist.
  connect(progressive_, &ProgressiveRender::SliceDone, this, [this] {
    AddImageViews();
    LoadVisibleImages();
  });
  // Another article starts at its title: the view's own cursor goes to the start, or the view
  // would follow it to the end of what was just inserted.
  body_->setTextCursor(QTextCursor(doc));
  body_->verticalScrollBar()->setValue(0);
  body_->horizontalScrollBar()->setValue(0);
  // Scale points to the screen's pixels through the document's font sizes only.
  body_->document()->setDefaultFont(QApplication::font());

  if (toc_ != nullptr) {
    // Hidden at once, as the deletion comes later and the old list would otherwise stand beside
    // the new one in the splitter.
    toc_->hide();
    toc_->deleteLater();
    toc_ = nullptr;
  }
  if (!d.toc.empty()) {
    toc_ = new TOCPanel(d.toc, [this](const std::string& id) { ScrollTo(id); });
    split_->addWidget(toc_);
  }
  // Started last, when the slice signal is connected and the view is back at the top, so the first
  // slice finds everything in place.
  progressive_->Start();
}

void ArticleReader::ScrollTo(const std::string& anchor) {
  // The heading may lie in a part not laid down yet, where scrollToAnchor() would not find it, so
  // the rest of the body is drawn first.
  if (progressive_ != nullptr) progressive_->Finish();
  body_->scrollToAnchor(Q(anchor));
}

bool ArticleReader::FullyDrawn() const { return progressive_ == nullptr || progressive_->Done(); }

int ArticleReader::ImagesShown() const {
  return static_cast<int>(std::count_if(
      imageViews_.begin(), imageViews_.end(),
      [](const ArticleImageView* v) { return v->CurrentState() == ArticleImageView::State::Shown; }));
}

// Brings imageViews_ level with rendered_.images after a slice, keeping the same index in both.
// With three pictures recorded and one view made, it adds views 1 and 2; with nothing new it does
// nothing.
void ArticleReader::AddImageViews() {
  while (imageViews_.size() < rendered_.images.size()) {
    size_t index = imageViews_.size();
    const RenderedArticle::Image& img = rendered_.images[index];
    RenderContext ctx{detail_->ref.id, detail_->baseDir, fontSize_, serif_, img.depth};
    auto* view = new ArticleImageView(img.src, img.alt, ctx, imageRoot_);
    // The index is captured rather than a reference to the picture's record, since later slices
    // grow that vector and may move its contents.
    view->onChange = [this, index] { ImageChanged(index); };
    imageViews_.push_back(view);
  }
}

void ArticleReader::ImageChanged(size_t index) {
  if (index >= rendered_.images.size() || index >= imageViews_.size()) return;
  ArticleImageView* view = imageViews_[index];
  QTextCursor c(body_->document());
  c.setPosition(rendered_.images[index].at.position());
  // charFormat() of a cursor without a selection describes the character before it. Selecting the
  // object character gives that character's own format, and limits setCharFormat() below to it.
  c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  QTextCharFormat f = c.charFormat();
  if (f.objectType() != kImageObjectType) return;
  // A new revision makes the document measure and draw the block again.
  f.setProperty(kImageRevisionProperty, f.intProperty(kImageRevisionProperty) + 1);
  bool shown = view->CurrentState() == ArticleImageView::State::Shown;
  f.setToolTip(shown ? QStringLiteral("双击用默认应用打开") : QString());
  c.setCharFormat(f);
  // A picture that took the place of its placeholder moves what follows.
  if (view->CurrentState() != ArticleImageView::State::Loading) {
    // Put off to the next turn of the event loop, when the new size is in effect. A one-line
    // notice in place of a taller placeholder can pull later pictures into the window.
    QTimer::singleShot(0, this, [this] { LoadVisibleImages(); });
  }
}

// Starts the pictures in or near view. At scroll position 1000 in a view 800 high the window runs
// from 1000 to 2600: a picture at 1700 is started, one at 2700 ends the loop.
void ArticleReader::LoadVisibleImages() {
  if (!detail_ || imageViews_.empty()) return;
  QAbstractTextDocumentLayout* layout = body_->document()->documentLayout();
  int height = std::max(body_->viewport()->height(), 1);
  int top = body_->verticalScrollBar()->value();
  // What is on screen and a screen's height below it, so a picture is usually there when the
  // reader scrolls to it.
  QRectF window(0, top, std::numeric_limits<int>::max() / 2, 2.0 * height);
  for (size_t i = 0; i < imageViews_.size(); ++i) {
    ArticleImageView* view = imageViews_[i];
    // Skipped before its place is asked for, so repeated calls while scrolling cost little for
    // pictures already requested.
    if (view->Started()) continue;
    QRectF r = layout->blockBoundingRect(rendered_.images[i].at.block());
    // Images come in document order: past the first one below the window the rest are too, and
    // asking where they sit would lay out the whole of a long article.
    if (r.top() > window.bottom()) break;
    // Pictures wholly above the window are not started. After a jump far down the page they stay
    // placeholders until the reader scrolls back to them.
    if (r.bottom() >= window.top()) view->Start(model_, store_);
  }
}

// Where the inline object at the cursor is drawn, in document coordinates; none before layout.
std::optional<QPointF> ArticleReader::ObjectOrigin(const QTextCursor& at) const {
  QTextBlock block = at.block();
  QTextLayout* tl = block.layout();
  if (tl == nullptr) return std::nullopt;
  // Text lines count positions from the start of their block, while the cursor counts from the
  // start of the document.
  int rel = at.position() - block.position();
  QTextLine line = tl->lineForTextPosition(rel);
  if (!line.isValid()) return std::nullopt;
  QRectF blockRect = body_->document()->documentLayout()->blockBoundingRect(block);
  return blockRect.topLeft() + QPointF(line.cursorToX(rel), line.y());
}

// The drawn area of a picture in document coordinates, using the same column width and depth as
// its layout. Before layout or for an unknown index it is an empty rectangle, which contains no
// point.
QRectF ArticleReader::ImageRect(size_t index) const {
  if (index >= rendered_.images.size() || index >= imageViews_.size()) return {};
  auto origin = ObjectOrigin(rendered_.images[index].at);
  if (!origin) return {};
  double column = ImageObjects::ColumnWidth(*body_->document(), rendered_.images[index].depth);
  return {*origin, imageViews_[index]->Size(column)};
}

QRectF ArticleReader::CodeRect(size_t index) const {
  if (index >= rendered_.codeAt.size()) return {};
  QTextCursor at = rendered_.codeAt[index];
  auto origin = ObjectOrigin(at);
  if (!origin) return {};
  QTextCursor c = at;
  c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  // Asks the handler for the size with the object's own format, as the layout does, so the hit
  // area matches what is drawn.
  return {*origin, codeObjects_->intrinsicSize(body_->document(), at.position(), c.charFormat())};
}

double ArticleReader::CodeOffset(size_t index) const { return codeObjects_->Offset(static_cast<int>(index)); }

// Takes a point in document coordinates. With blocks at 100 to 200 and 500 to 600, a point at 300
// misses the first, and the second, which starts below it, ends the search.
std::optional<size_t> ArticleReader::CodeAt(QPointF at) const {
  for (size_t i = 0; i < rendered_.codeAt.size(); ++i) {
    QRectF r = CodeRect(i);
    if (r.contains(at)) return i;
    // The blocks come in the order of the page: the rest lie further down.
    if (r.isValid() && r.top() > at.y()) break;
  }
  return std::nullopt;
}

// The index must be valid; callers pass one from CodeAt() or check it first. The character is
// selected so that its own format is read and not that of the one before.
QTextCharFormat ArticleReader::CodeFormat(size_t index) const {
  QTextCursor c = rendered_.codeAt[index];
  c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  return c.charFormat();
}

bool ArticleReader::ScrollCode(QWheelEvent* event) {
  QPoint delta = event->angleDelta();
  // A real sideways movement is preferred; a plain vertical wheel counts as sideways only with
  // Shift held. Anything else is left to the page.
  double sideways = delta.x() != 0 ? delta.x() : (event->modifiers() & Qt::ShiftModifier ? delta.y() : 0);
  if (sideways == 0) return false;
  QPointF at =
      event->position() + QPointF(body_->horizontalScrollBar()->value(), body_->verticalScrollBar()->value());
  std::optional<size_t> code = CodeAt(at);
  if (!code) return false;
  // A wheel notch (120) moves the code 60 pixels.
  if (codeObjects_->Scroll(static_cast<int>(*code), CodeFormat(*code).font(), CodeRect(*code).width(),
                           -sideways / 2.0)) {
    body_->viewport()->update();
  }
  // The event is taken even when the block was already at its end, so the page does not start to
  // move under the pointer.
  return true;
}

void ArticleReader::ClearCodeSelection() {
  codeDrag_.reset();
  // A negative index means no block holds a selection, and then no repaint is needed.
  if (codeObjects_->Selected().index < 0) return;
  codeObjects_->Select({});
  body_->viewport()->update();
}

// Handles press, drag, release and double click for code blocks; true keeps the event from the
// browser. codeDrag_ holds the block from press to release, so a drag stays with it even when the
// pointer leaves its rectangle.
bool ArticleReader::SelectInCode(QMouseEvent* event) {
  QPointF at =
      event->position() + QPointF(body_->horizontalScrollBar()->value(), body_->verticalScrollBar()->value());
  if (event->type() == QEvent::MouseButtonRelease) {
    // Without a drag begun here, the release is the browser's, for instance the end of a page
    // selection or a click on a link.
    if (!codeDrag_ || event->button() != Qt::LeftButton) return false;
    codeDrag_.reset();
    return true;
  }
  if (event->type() == QEvent::MouseMove) {
    if (!codeDrag_ || *codeDrag_ >= rendered_.codeAt.size()) return false;
    size_t i = *codeDrag_;
    QRectF r = CodeRect(i);
    QFont font = CodeFormat(i).font();
    // Dragged past a side of the block: its lines follow the pointer.
    if (at.x() > r.right()) codeObjects_->Scroll(static_cast<int>(i), font, r.width(), at.x() - r.right());
    if (at.x() < r.left()) codeObjects_->Scroll(static_cast<int>(i), font, r.width(), at.x() - r.left());
    // Only the moving end changes; the anchor from the press stays, so dragging back across it
    // turns the selection round.
    CodeObjects::Selection s = codeObjects_->Selected();
    s.position = codeObjects_->CharacterAt(static_cast<int>(i), font, at - r.topLeft());
    codeObjects_->Select(s);
    body_->viewport()->update();
    return true;
  }
  if (event->button() != Qt::LeftButton) return false;
  std::optional<size_t> code = CodeAt(at);
  if (!code) {
    // A press elsewhere drops the code selection and still reaches the browser, which may begin
    // its own.
    ClearCodeSelection();
    return false;
  }
  // The page's own selection goes, and the view stays where it is.
  QTextCursor page = body_->textCursor();
  if (page.hasSelection()) {
    // setTextCursor() scrolls to make the cursor visible, which could pull the page away from the
    // block just clicked, so both positions are put back.
    int top = body_->verticalScrollBar()->value();
    int left = body_->horizontalScrollBar()->value();
    page.clearSelection();
    body_->setTextCursor(page);
    body_->verticalScrollBar()->setValue(top);
    body_->horizontalScrollBar()->setValue(left);
  }
  int index = static_cast<int>(*code);
  int character = codeObjects_->CharacterAt(index, CodeFormat(*code).font(), at - CodeRect(*code).topLeft());
  if (event->type() == QEvent::MouseButtonDblClick) {
    auto [from, to] = codeObjects_->WordAt(index, character);
    codeObjects_->Select({index, from, to});
    // No drag follows a double click, so small movements of the mouse do not shrink the selected
    // word.
    codeDrag_.reset();
  } else {
    // Anchor and position are equal, which selects nothing yet: a plain click leaves the copy
    // command to the page.
    codeObjects_->Select({index, character, character});
    codeDrag_ = *code;
  }
  body_->viewport()->update();
  return true;
}

bool ArticleReader::eventFilter(QObject* watched, QEvent* event) {
  if (watched == body_->viewport() && event->type() == QEvent::Wheel &&
      ScrollCode(static_cast<QWheelEvent*>(event))) {
    return true;
  }
  if (watched == body_->viewport()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::MouseButtonRelease:
        // Code blocks get the mouse event before pictures do; a double click reaches the picture
        // test below only when no code block took it.
        if (SelectInCode(static_cast<QMouseEvent*>(event))) return true;
        break;
      default:
        break;
    }
  }
  if (watched == body_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    auto* me = static_cast<QMouseEvent*>(event);
    QPointF at =
        me->position() + QPointF(body_->horizontalScrollBar()->value(), body_->verticalScrollBar()->value());
    for (size_t i = 0; i < imageViews_.size(); ++i) {
      // The state is tested before the rectangle, which needs the layout. Placeholders and failed
      // pictures have nothing to open.
      if (imageViews_[i]->CurrentState() != ArticleImageView::State::Shown) continue;
      if (!ImageRect(i).contains(at)) continue;
      imageViews_[i]->OpenOriginal();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ArticleReader::hideEvent(QHideEvent* event) {
  // The pictures of an article the user has left are not kept.
  store_.RemoveAll();
  QWidget::hideEvent(event);
}

void ArticleReader::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceBusy();
  // Waits until the layouts have passed the new size on to the body, whose height decides which
  // pictures are in view.
  QTimer::singleShot(0, this, [this] { LoadVisibleImages(); });
}

// Each click on a link in the page arrives here. The copy links and the header's own schemes are
// handled inside the app, the rest go out only if LinkAllowed() agrees.
void ArticleReader::OnLink(const QUrl& url) {
  QString scheme = url.scheme();
  if (scheme == QLatin1String(kCopyScheme)) {
    // A copy link carries the code's index as its path. It is checked against the present drawing
    // before use.
    size_t index = url.path().toULongLong();
    if (index < rendered_.codes.size()) {
      QGuiApplication::clipboard()->clear();
      QGuiApplication::clipboard()->setText(rendered_.codes[index]);
      model_.ShowToast("已复制", false);
    }
    return;
  }
  if (scheme == QLatin1String(kCategoryScheme)) {
    model_.SetSidebar({SidebarItem::Screen::Library, url.path().toStdString()});
    return;
  }
  // A tag or the author narrows the list of all notes; the other filter keeps its value.
  if (scheme == QLatin1String(kTagScheme) || scheme == QLatin1String(kAuthorScheme)) {
    LibraryListModel& list = LibraryListModel::Of(model_);
    if (scheme == QLatin1String(kTagScheme)) {
      list.SetTag(LinkValue(url).toStdString());
    } else {
      list.SetAuthor(LinkValue(url).toStdString());
    }
    // The filter is set before the screen changes. No category is given, so the list covers all
    // notes and the tag or author alone narrows it further.
    model_.SetSidebar({SidebarItem::Screen::Library, std::nullopt});
    return;
  }
  if (reader::LinkAllowed(url)) QDesktopServices::openUrl(url);
}

void ArticleReader::Recheck(bool online) {
  if (!detail_) return;
  rechecking_ = true;
  Show();
  std::string id = detail_->ref.id;
  uint64_t generation = generation_;
  std::weak_ptr<bool> alive = alive_;
  // Shared by the early exit and the answer; it uses this, so the answer may call it only after
  // checking that the reader is alive.
  auto fail = [this](const CallFailure& f) {
    model_.Report(f);
    rechecking_ = false;
    Show();
  };
  if (model_.API() == nullptr) return fail(CallFailure{false, APIError::Unreachable("核心尚未就绪")});
  model_.API()->Post<RecheckReport>("library/recheck", QJsonObject{{"id", Q(id)}, {"online", online}}, 120,
                                    [this, alive, generation, fail](CallResult<RecheckReport> r) {
                                      if (alive.expired()) return;
                                      if (!r) return fail(r.error());
                                      // The indicator is cleared before the generation check, or
                                      // it would keep running when the report is dropped.
                                      rechecking_ = false;
                                      Show();
                                      // The result belongs to the article it was asked for; once the user
                                      // moved on it is dropped.
                                      if (generation != generation_) return;
                                      auto* sheet = new RecheckSheet(*r, this);
                                      sheet->setAttribute(Qt::WA_DeleteOnClose);
                                      sheet->open();
                                      recheckSheet_ = sheet;
                                    });
}

void ArticleReader::Resummarize() {
  if (!detail_) return;
  resummarizing_ = true;
  Show();
  model_.ShowToast("正在重新生成摘要…", false);
  std::string id = detail_->ref.id;
  uint64_t generation = generation_;
  std::weak_ptr<bool> alive = alive_;
  auto fail = [this](const CallFailure& f) {
    model_.Report(f);
    resummarizing_ = false;
    Show();
  };
  if (model_.API() == nullptr) return fail(CallFailure{false, APIError::Unreachable("核心尚未就绪")});
  model_.API()->Post<ResummarizeResult>(
      "library/resummarize", QJsonObject{{"id", Q(id)}}, 300,
      [this, alive, generation, id, fail](CallResult<ResummarizeResult> r) {
        if (alive.expired()) return;
        if (!r) return fail(r.error());
        resummarizing_ = false;
        // A call that succeeds can still bring a summary not made by the model. Only the model's
        // result is worth a reload; otherwise the warning is shown, or a general reason if there
        // is none.
        if (r->mode == jobs::Summarizer::LLM) {
          model_.ShowToast("摘要已重新生成", false);
          // An answer for an article the user has since left never brings it back.
          if (generation == generation_ && articleID_ == id) Load();
        } else {
          model_.ShowToast("模型还是没能生成摘要：" + (r->warning ? *r->warning : std::string("原因不明")),
                           false);
        }
        // Reached on both outcomes, with or without a reload, so the busy indicator goes away.
        Show();
      });
}

}  // namespace orvane::app
