/*
 * Shows one article's metadata in a form and sends the differences to the core. The constructor
 * fills the fields from its own copy of the article, and each relevant edit runs Follow, which
 * shows or hides the dependent rows and decides whether saving is possible. Save asks Changes for
 * the body, locks the form through saving_ and posts it. On success the library revision is raised
 * and the library refreshed before the sheet closes; on failure the error is reported and the form
 * unlocked, its text intact.
 */
#include "Views/Reader/article_edit_sheet.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Util/qt_text.h"
#include "Views/components.h"
#include "Views/theme.h"
#include "textutil/text.h"

namespace orvane::app {
namespace {

// Compares a whole grapheme, so a comma carrying a combining mark is not a separator and stays in
// the tag.
bool IsTagSeparator(const QString& grapheme) {
  static const QStringList kSeps = {QStringLiteral(","), QStringLiteral("，"), QStringLiteral("、"),
                                    QStringLiteral(";"), QStringLiteral("；"), QStringLiteral("\n")};
  return kSeps.contains(grapheme);
}

}  // namespace

namespace edit {

// Collects graphemes into piece and flushes it at each separator. For example "a， b,,c" gives a, b
// and c: the blank before b is trimmed and the empty piece between the two commas is dropped.
// Order and duplicates are kept.
std::vector<std::string> TagList(const QString& text) {
  std::vector<std::string> out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  QString piece;
  auto flush = [&] {
    std::string t(textutil::TrimBlank(piece.toStdString()));
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  qsizetype at = 0;
  while (at < text.size()) {
    qsizetype next = finder.toNextBoundary();
    // The finder answers -1 when it has no further boundary; taking the rest of the text then
    // makes sure the loop ends.
    if (next < 0) next = text.size();
    QString g = text.mid(at, next - at);
    if (IsTagSeparator(g)) {
      flush();
    } else {
      piece += g;
    }
    at = next;
  }
  // The last tag has no separator after it, so it is still waiting in piece.
  flush();
  return out;
}

}  // namespace edit

ArticleEditSheet::ArticleEditSheet(AppModel& model, Article article, QWidget* parent)
    : QDialog(parent), model_(model), article_(std::move(article)) {
  setWindowTitle(QStringLiteral("编辑文章信息"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(22, 22, 22, 22);
  col->setSpacing(14);
  auto* heading = PlainLabel(QStringLiteral("编辑文章信息"), this);
  QFont hf = Fonts::Title2();
  hf.setWeight(QFont::DemiBold);
  heading->setFont(hf);
  col->addWidget(heading);

  auto* form = new QFormLayout;
  title_ = new QLineEdit(Q(article_.title), this);
  author_ = new QLineEdit(Q(article_.author), this);
  category_ = new QComboBox(this);
  bool known = false;
  for (const Category& c : model_.Categories()) {
    // The name is what the user sees, the id is the item's data; lookups and the saved value go by
    // the data.
    category_->addItem(Q(c.name), Q(c.id));
    known = known || c.id == article_.category;
  }
  // A category the library no longer lists still shows as itself.
  if (!known) category_->addItem(Q(article_.category), Q(article_.category));
  category_->insertSeparator(category_->count());
  category_->addItem(QStringLiteral("新建分类…"), QString::fromLatin1(edit::kNewCategory));
  // The loop or the fallback above has added an item with this data, so the search finds one.
  // Without the fallback it would give -1 and leave the box with no choice.
  category_->setCurrentIndex(category_->findData(Q(article_.category)));
  newCategory_ = new QLineEdit(this);
  newCategoryLabel_ =
      PlainLabel(QStringLiteral("新分类名（中英文都可以，写法和已有分类相同就并入它）"), this);
  newCategoryLabel_->setWordWrap(true);
  QStringList tags;
  for (const std::string& t : article_.tags) tags << Q(t);
  tags_ = new QLineEdit(tags.join(QStringLiteral(", ")), this);
  form->addRow(QStringLiteral("标题"), title_);
  form->addRow(QStringLiteral("作者"), author_);
  form->addRow(QStringLiteral("分类"), category_);
  form->addRow(newCategoryLabel_, newCategory_);
  form->addRow(QStringLiteral("标签（逗号分隔）"), tags_);
  col->addLayout(form);

  auto* summaryLabel = PlainLabel(QStringLiteral("摘要"), this);
  summaryLabel->setFont(Fonts::Callout());
  col->addWidget(summaryLabel);
  summary_ = new QPlainTextEdit(Q(article_.summary), this);
  summary_->setTabChangesFocus(true);  // Tab goes on to the next field, never into the text
  summary_->setFont(Fonts::Callout());
  summary_->setMinimumHeight(120);
  col->addWidget(summary_);
  // The field is the summary of the article's metadata; the reader's summary card shows
  // summary.md, which the sheet does not touch.
  summaryNote_ =
      PlainLabel(QStringLiteral("这里改的是文章元数据里的摘要（搜索会用到它）；阅读页的摘要卡片显示的是 "
                                "summary.md，不会跟着变。"),
                 this);
  summaryNote_->setWordWrap(true);
  summaryNote_->setFont(Fonts::Caption());
  summaryNote_->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(summaryNote_);

  moveNote_ = PlainLabel(QStringLiteral("ⓘ 改分类会把文章目录移到新的分类文件夹里。"), this);
  moveNote_->setFont(Fonts::Caption());
  moveNote_->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(moveNote_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  save_ = new QPushButton(QStringLiteral("保存"), this);
  save_->setDefault(true);
  connect(save_, &QPushButton::clicked, this, &ArticleEditSheet::Save);
  buttons->addWidget(cancel);
  buttons->addWidget(save_);
  col->addLayout(buttons);

  // Connected only now because Follow uses moveNote_ and save_, which have no value until they are
  // created above; the setCurrentIndex call earlier would otherwise have reached it too soon. The
  // direct call at the end sets the first state.
  connect(title_, &QLineEdit::textChanged, this, &ArticleEditSheet::Follow);
  connect(newCategory_, &QLineEdit::textChanged, this, &ArticleEditSheet::Follow);
  connect(category_, &QComboBox::currentIndexChanged, this, &ArticleEditSheet::Follow);
  Follow();
}

// Gives a category id for a listed item but the trimmed, typed name for a new one; both travel in
// the same "category" field.
std::string ArticleEditSheet::ChosenCategory() const {
  QString chosen = category_->currentData().toString();
  if (chosen == QLatin1String(edit::kNewCategory))
    return std::string(textutil::TrimBlank(newCategory_->text().toStdString()));
  return chosen.toStdString();
}

void ArticleEditSheet::Follow() {
  bool isNew = category_->currentData().toString() == QLatin1String(edit::kNewCategory);
  newCategory_->setVisible(isNew);
  newCategoryLabel_->setVisible(isNew);
  moveNote_->setVisible(!isNew && category_->currentData().toString().toStdString() != article_.category);
  // A blank title or a blank new category name blocks saving, while author, tags and summary may
  // be empty. Save tests the button, so this condition guards calls made from code too.
  bool enabled = !saving_ && !textutil::TrimBlank(title_->text().toStdString()).empty() &&
                 !(isNew && textutil::TrimBlank(newCategory_->text().toStdString()).empty());
  save_->setEnabled(enabled);
  save_->setText(saving_ ? QStringLiteral("…") : QStringLiteral("保存"));
  FitSheet(this, 560);
}

// Asks isHidden because isVisible is also false for as long as the sheet itself is not on screen.
bool ArticleEditSheet::MoveNoteVisible() const { return !moveNote_->isHidden(); }

QJsonObject ArticleEditSheet::Changes() const {
  // The id is put in without a comparison, so a body of size 1 means nothing changed; Save relies
  // on that count.
  QJsonObject body{{"id", Q(article_.id)}};
  // Canonically equal texts count as unchanged.
  auto differs = [](const QString& a, const std::string& b) {
    // For example é as one code point equals e followed by a combining acute accent, so text that
    // merely came back in another form is not sent.
    return a.normalized(QString::NormalizationForm_C) != Q(b).normalized(QString::NormalizationForm_C);
  };
  if (differs(title_->text(), article_.title)) body.insert("title", title_->text());
  if (differs(author_->text(), article_.author)) body.insert("author", author_->text());
  std::string category = ChosenCategory();
  if (differs(Q(category), article_.category)) body.insert("category", Q(category));
  std::vector<std::string> tags = edit::TagList(tags_->text());
  bool sameTags = tags.size() == article_.tags.size();
  // Order matters: a, b against b, a counts as a change. The size test comes first and keeps the
  // index within both lists. A change sends the whole new list, which is empty when all tags were
  // removed.
  for (size_t i = 0; sameTags && i < tags.size(); ++i) sameTags = !differs(Q(tags[i]), article_.tags[i]);
  if (!sameTags) {
    QJsonArray list;
    for (const std::string& t : tags) list.append(Q(t));
    body.insert("tags", list);
  }
  if (differs(summary_->toPlainText(), article_.summary)) body.insert("summary", summary_->toPlainText());
  return body;
}

void ArticleEditSheet::Save() {
  if (!save_->isEnabled()) return;
  QJsonObject body = Changes();
  if (body.size() == 1) {
    accept();
    return;
  }
  saving_ = true;
  // Disables the button while the call runs, so a second Save returns at its first line.
  Follow();
  // The sheet may be closed and destroyed before the answer comes. The callbacks therefore check
  // self before touching it, whereas the model is a plain pointer and has to outlive the call.
  QPointer<ArticleEditSheet> self(this);
  AppModel* model = &model_;
  auto failed = [self, model](const CallFailure& f) {
    model->Report(f);
    if (self.isNull()) return;
    self->saving_ = false;
    self->Follow();
  };
  if (model_.API() == nullptr) return failed(CallFailure{false, APIError::Unreachable("核心尚未就绪")});
  // The save outlives the sheet: closing it meanwhile drops no outcome.
  model_.API()->Post<ArticleOut>("library/update", body, std::nullopt,
                                 [self, model, failed](CallResult<ArticleOut> r) {
                                   if (!r) return failed(r.error());
                                   // The revision is part of LibraryView's load key, so raising it
                                   // makes the list on show there count as out of date.
                                   model->BumpLibraryRevision();
                                   model->RefreshLibrary([self, model] {
                                     // The toast comes before the check on self because the save
                                     // succeeded whether or not the sheet is still there.
                                     model->ShowToast("已保存", false);
                                     if (self.isNull()) return;
                                     self->saving_ = false;
                                     self->accept();
                                   });
                                 });
}

}  // namespace orvane::app
