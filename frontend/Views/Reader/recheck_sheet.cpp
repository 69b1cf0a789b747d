/*
 * Builds a dialog that shows one finished recheck report and does not change afterwards. The
 * constructor reads the report once, from top to bottom: verdict, article, problems, then the web
 * comparison if the report carries one. It keeps no reference to the report. Texts reads the
 * wording back from the finished widgets.
 */
#include "Views/Reader/recheck_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Util/fmt.h"
#include "Util/qt_text.h"
#include "Views/components.h"
#include "Views/theme.h"

namespace orvane::app {
namespace {

// The colour goes into the label's own palette, so its font and its other palette roles stay as
// PlainLabel made them.
QLabel* Coloured(const QString& text, const QColor& color, QWidget* parent) {
  auto* l = PlainLabel(text, parent);
  l->setWordWrap(true);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, color);
  l->setPalette(p);
  return l;
}

// Falls back to plain digits when Fmt::Number gives an empty text, so the row does not end up
// without a value.
QString Count(int64_t n) {
  QString s = Fmt::Number(n);
  return s.isEmpty() ? QString::number(n) : s;
}

}  // namespace

// A word not listed here reads as a failed check, so a new state needs its own line or it is shown
// as a failure.
QString OnlineText(const std::string& state) {
  if (state == "same") return QStringLiteral("一致");
  if (state == "changed") return QStringLiteral("线上内容有变化");
  if (state == "gone") return QStringLiteral("线上已删除");
  if (state == "blocked") return QStringLiteral("被验证页拦截");
  if (state == "skipped") return QStringLiteral("已跳过");
  return QStringLiteral("检查失败");
}

RecheckSheet::RecheckSheet(const RecheckReport& r, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("复查结果"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(22, 22, 22, 22);
  col->setSpacing(14);
  auto* header = new QHBoxLayout;
  auto* title = PlainLabel(QStringLiteral("复查结果"), this);
  QFont tf = Fonts::Title2();
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  header->addWidget(title);
  header->addStretch();
  // The verdict follows r.ok, while the list further down follows r.issues; nothing here makes the
  // two agree. The pill is made without a parent and gets the dialog as its parent when the header
  // joins the outer layout.
  header->addWidget(r.ok ? new Pill(QStringLiteral("没有问题"), Theme::Green())
                         : new Pill(QStringLiteral("发现问题"), Theme::Orange()));
  col->addLayout(header);
  // The title is appended after arg() has run, so a "%1" inside a title stays as written.
  auto* article = PlainLabel(QStringLiteral("#%1《").arg(r.seq) + Q(r.title) + QStringLiteral("》"), this);
  QFont af = Fonts::Callout();
  af.setWeight(QFont::Medium);
  article->setFont(af);
  article->setWordWrap(true);
  col->addWidget(article);
  if (r.issues.empty()) {
    col->addWidget(Coloured(Theme::Glyph("checkmark.circle.fill") + QStringLiteral(" 文件和图片都完整"),
                            Theme::Green(), this));
  } else {
    auto* issues = new QVBoxLayout;
    issues->setSpacing(6);
    for (const std::string& issue : r.issues) {
      auto* l = Coloured(Theme::Glyph("exclamationmark.triangle.fill") + QStringLiteral(" ") + Q(issue),
                         Theme::Orange(), this);
      l->setFont(Fonts::Callout());
      l->setWordWrap(true);
      issues->addWidget(l);
    }
    col->addLayout(issues);
  }
  if (r.online) {
    const OnlineCheck& o = *r.online;
    auto* card = new Card(14, this);
    card->Body()->setSpacing(6);
    card->Body()->addWidget(new SectionTitle(QStringLiteral("与线上原文对比"), "network", card));
    card->Body()->addWidget(new KeyValue(QStringLiteral("结果"), OnlineText(o.state), false, card));
    // The fraction is rounded to a whole percentage: 0.876 becomes "88%", and 0.996 already reads
    // "100%".
    card->Body()->addWidget(
        new KeyValue(QStringLiteral("相似度"), QString::asprintf("%.0f%%", o.similarity * 100), false, card));
    card->Body()->addWidget(new KeyValue(QStringLiteral("本地字数"), Count(o.localChars), false, card));
    card->Body()->addWidget(new KeyValue(QStringLiteral("线上字数"), Count(o.remoteChars), false, card));
    if (o.note && !o.note->empty())
      card->Body()->addWidget(new KeyValue(QStringLiteral("说明"), Q(*o.note), false, card));
    col->addWidget(card);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* ok = new QPushButton(QStringLiteral("好"), this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(ok);
  col->addLayout(buttons);
  FitSheet(this, 480);
}

QStringList RecheckSheet::Texts() const {
  QStringList out;
  // The search goes through the whole tree below the dialog, so labels inside the card are found
  // too.
  for (auto* l : findChildren<QLabel*>()) {
    if (!l->text().isEmpty()) out << l->text();
  }
  return out;
}

}  // namespace orvane::app
