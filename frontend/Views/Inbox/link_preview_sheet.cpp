/*
 * Lays out everything a link preview holds in one pass, from the verdict at the top down to the
 * close button. Optional parts get a widget only when they have content, so a failed fetch with
 * little data gives a short sheet and no blank rows. The preview is read only during construction;
 * afterwards the open button needs just the model and a copied article id. FactKeys and Texts keep
 * no lists of their own but search the sheet's child widgets, so the names and properties set
 * while building are what they rely on.
 */
#include "Views/Inbox/link_preview_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Util/qt_text.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

// An absent value and an empty string count the same; the presence test comes first because the
// string may only be read when there is one.
bool Filled(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// Any verdict besides the four tested here reads as a failed fetch, so a new verdict shows that
// text until it gets a line.
QString VerdictText(const Term<LinkVerdict>& verdict) {
  if (verdict == LinkVerdict::Ok) return QStringLiteral("可以收藏");
  if (verdict == LinkVerdict::Blocked) return QStringLiteral("被验证页拦截");
  if (verdict == LinkVerdict::Gone) return QStringLiteral("内容已删除");
  if (verdict == LinkVerdict::Empty) return QStringLiteral("页面是空壳");
  return QStringLiteral("抓取失败");
}

LinkPreviewSheet::LinkPreviewSheet(AppModel& model, const LinkPreview& p, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("链接预览"));
  setFixedWidth(520);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(22, 22, 22, 22);
  col->setSpacing(14);
  // Ties the sheet's size to what the layout asks for, so it fits the parts that were added and
  // the user can't resize it.
  col->setSizeConstraint(QLayout::SetFixedSize);

  auto* header = new QHBoxLayout;
  auto* title = PlainLabel(QStringLiteral("链接预览"), this);
  QFont tf = Fonts::Title2();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  header->addWidget(title);
  header->addStretch();
  header->addWidget(
      new Pill(VerdictText(p.verdict), p.verdict == LinkVerdict::Ok ? Theme::Green() : Theme::Orange()));
  col->addLayout(header);

  if (Filled(p.title)) {
    auto* t = PlainLabel(Q(*p.title), this);
    t->setFont(Fonts::Headline());
    t->setWordWrap(true);
    t->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(t);
  }
  auto* facts = new QVBoxLayout;
  facts->setSpacing(6);
  // Every row gets the same object name and carries its key as a property; FactKeys finds the rows
  // by that pair, so both must stay in step with it.
  auto fact = [this, facts](const char* key, const QString& value, bool mono = false) {
    auto* kv = new KeyValue(QString::fromUtf8(key), value, mono, this);
    kv->setObjectName(QStringLiteral("fact"));
    kv->setProperty("key", QString::fromUtf8(key));
    facts->addWidget(kv);
  };
  fact("链接", Q(p.url), true);
  if (Filled(p.author)) fact("作者", Q(*p.author));
  if (Filled(p.source)) fact("来源", Q(*p.source));
  if (Filled(p.published)) fact("发布", Q(*p.published));
  // A count of 0 is treated like a missing one: no row for 0, a row from 1 up.
  if (p.words && *p.words >= 1) fact("字数", Fmt::Words(*p.words));
  if (p.images && *p.images >= 1) fact("图片", QString::number(*p.images) + QStringLiteral(" 张"));
  if (Filled(p.method)) fact("抓取方式", Q(*p.method));
  col->addLayout(facts);

  if (Filled(p.message)) {
    auto* m = PlainLabel(Q(*p.message), this);
    m->setWordWrap(true);
    m->setFont(Fonts::Callout());
    QPalette pal = m->palette();
    pal.setColor(QPalette::WindowText, Theme::Orange());
    m->setPalette(pal);
    col->addWidget(m);
  }
  if (Filled(p.excerpt)) {
    auto* e = PlainLabel(Q(*p.excerpt), this);
    e->setObjectName(QStringLiteral("excerpt"));
    e->setWordWrap(true);
    e->setFont(Fonts::Callout());
    e->setForegroundRole(QPalette::PlaceholderText);
    // The #excerpt selector matches the object name set above and keeps the padding and tint to
    // this label. The alpha of 13 out of 255 is about 5% black.
    e->setStyleSheet(
        QStringLiteral("#excerpt { background: rgba(0,0,0,13); border-radius: 8px; padding: 10px; }"));
    col->addWidget(e);
  }
  if (p.inLibrary) {
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("inLibrary"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#inLibrary { background: rgba(0,122,255,0.1); border-radius: 8px; }"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    auto* seal = new QLabel(box);
    seal->setPixmap(Theme::SymbolPixmap("checkmark.seal.fill", 16, Theme::Blue()));
    row->addWidget(seal);
    // Only the number goes through arg; the title is joined on afterwards, so a percent sign in it
    // can't be taken for a placeholder. Number 12 and title A give "已收藏过：#12《A》".
    auto* text = PlainLabel(QStringLiteral("已收藏过：#%1《").arg(p.inLibrary->seq) + Q(p.inLibrary->title) +
                                QStringLiteral("》"),
                            box);
    text->setFont(Fonts::Callout());
    row->addWidget(text, 1);
    auto* open = new QPushButton(QStringLiteral("打开"), box);
    open->setAutoDefault(false);
    // The click comes long after the constructor has returned, when the caller's preview may be
    // gone, so the handler holds its own copy of the id.
    std::string id = p.inLibrary->id;
    connect(open, &QPushButton::clicked, this, [this, &model, id] {
      // The sheet closes before the main window moves to the article.
      reject();
      model.SetSidebar({SidebarItem::Screen::Library, std::nullopt});
      model.SetOpenArticle(id);
    });
    row->addWidget(open);
    col->addWidget(box);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  // Push buttons in a dialog are auto-default unless told otherwise; with it off here and on the
  // open button, Return presses neither.
  close->setAutoDefault(false);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);  // Escape rejects as well
  buttons->addWidget(close);
  col->addLayout(buttons);
}

QStringList LinkPreviewSheet::FactKeys() const {
  QStringList out;
  for (auto* kv : findChildren<KeyValue*>(QStringLiteral("fact"))) out << kv->property("key").toString();
  return out;
}

// Labels that hold only a pixmap, like the seal, have an empty text and are left out.
QStringList LinkPreviewSheet::Texts() const {
  QStringList out;
  for (auto* l : findChildren<QLabel*>()) {
    if (!l->text().isEmpty()) out << l->text();
  }
  return out;
}

}  // namespace orvane::app
