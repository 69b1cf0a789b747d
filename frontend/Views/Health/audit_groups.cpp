/*
 * Turns an audit report into rows, one per issue kind, and draws them. audit::Groups gathers the
 * report's issues by kind, derives the severity, count and repair kinds of each group and puts the
 * groups in order. An AuditGroupView takes over one such group and builds its header and its
 * hidden issue list once, in the constructor, so a new report needs new views. Clicks then toggle
 * the list, open an article through the app model, or call the callbacks the owner passed in.
 * StatTile stands apart from this and shows the texts it is given.
 */
#include "Views/Health/audit_groups.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "App/app_model.h"
#include "Util/labels.h"
#include "Util/qt_text.h"
#include "Views/Settings/settings_parts.h"
#include "Views/components.h"
#include "Views/theme.h"
#include "textutil/graphemes.h"

namespace orvane::app {
namespace {

// Ascending code points of the composed forms: UTF-8 byte order is code point order.
bool TextLess(const std::string& a, const std::string& b) { return textutil::NFC(a) < textutil::NFC(b); }

}  // namespace

bool AuditGroup::AgentHelps() const {
  // These two kinds stay out even when their list is cut short or their issues have no repair, so
  // this test has to come before the others.
  if (id == "no_url" || id == "stray_file") return false;
  // A report can count more issues than it lists. With a count of 45 and 30 listed, 30 < 45 is
  // enough, because nothing is known here about repairs for the other 15.
  if (static_cast<int64_t>(issues.size()) < count) return true;
  // A missing repair kind and an empty one both mean no automatic fix, and a single such issue
  // decides for the whole group.
  return std::any_of(issues.begin(), issues.end(),
                     [](const AuditIssue& i) { return !i.fixable || i.fixable->empty(); });
}

namespace audit {

// The severities are declared most first; a word this app does not know ranks after all of them.
int SeverityRank(const Term<Severity>& severity) {
  // The enumerator's value is the rank, lower meaning more severe, so reordering Severity changes
  // both the order of the groups and the severity a mixed group gets.
  return severity.Known() ? static_cast<int>(*severity.Known()) : static_cast<int>(std::size(kSeverities));
}

// Whatever is neither Error nor Warn, a word this app does not know included, gets the last
// colour.
QColor SeverityColor(const Term<Severity>& severity) {
  if (severity == Severity::Error) return QColor(255, 59, 48);
  if (severity == Severity::Warn) return QColor(255, 149, 0);
  return QColor(0, 122, 255);
}

// Works in three passes: gather the issues by kind, derive each group's figures, sort. The groups
// come from the listed issues; the report's counts merely adjust their numbers. No report and a
// report without issues both give an empty vector.
std::vector<AuditGroup> Groups(const std::optional<AuditReport>& report) {
  if (!report) return {};
  std::vector<AuditGroup> groups;
  std::map<std::string, size_t> index;
  for (const AuditIssue& i : report->issues) {
    // The map holds positions in groups, not pointers, because push_back may move the elements. A
    // new kind gets the current size as its position, so the kinds a, b, a land at 0, 1, 0.
    auto [it, fresh] = index.try_emplace(i.kind, groups.size());
    if (fresh) groups.push_back(AuditGroup{i.kind});
    groups[it->second].issues.push_back(i);
  }
  for (AuditGroup& g : groups) {
    std::optional<Term<Severity>> kept;
    for (const AuditIssue& i : g.issues) {
      // A lower rank replaces the kept severity and a tie keeps the earlier one: Warn followed by
      // Error ends as Error.
      if (!kept || SeverityRank(i.severity) < SeverityRank(*kept)) kept = i.severity;
    }
    g.severity = kept.value_or(Severity::Info);
    // The larger figure wins: a total of 45 with 30 listed gives 45, and a kind absent from counts
    // with 3 listed gives 3. The count is thus never below the number of listed issues, which
    // AgentHelps and BuildList build on.
    auto c = report->counts.find(g.id);
    g.count =
        std::max<int64_t>(c == report->counts.end() ? 0 : c->second, static_cast<int64_t>(g.issues.size()));
    for (const AuditIssue& i : g.issues) {
      // Each repair kind is kept once, since BuildHeader makes one button per entry.
      if (i.fixable && std::find(g.fixKinds.begin(), g.fixKinds.end(), *i.fixable) == g.fixKinds.end()) {
        g.fixKinds.push_back(*i.fixable);
      }
    }
    // Sorted so that the order of the buttons does not depend on the order of the issues.
    std::sort(g.fixKinds.begin(), g.fixKinds.end(), TextLess);
  }
  // Needs the severities and counts filled in above. An Error group with 1 issue comes before a
  // Warn group with 90; two Warn groups with 5 and 12 issues come as 12, 5; the id settles what is
  // still equal.
  std::sort(groups.begin(), groups.end(), [](const AuditGroup& a, const AuditGroup& b) {
    int ra = SeverityRank(a.severity), rb = SeverityRank(b.severity);
    if (ra != rb) return ra < rb;
    if (a.count != b.count) return a.count > b.count;
    return TextLess(a.id, b.id);
  });
  return groups;
}

}  // namespace audit

AuditGroupView::AuditGroupView(AppModel& app, AuditGroup group, std::function<void(const std::string&)> onFix,
                               std::function<void(const AuditGroup&)> onAgent, int shown, QWidget* parent)
    : QWidget(parent), app_(app), group_(std::move(group)) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  // Both builders read group_, which the initialiser list has already filled; the group parameter
  // has been moved from by now.
  v->addLayout(BuildHeader(std::move(onFix), std::move(onAgent)));
  v->addWidget(BuildList(shown));
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: rgba(0,0,0,20);"));
  v->addWidget(line);
}

// The row that expands the group (chevron, severity, kind and count), then its fixes and the
// hand-over to the assistant.
QHBoxLayout* AuditGroupView::BuildHeader(std::function<void(const std::string&)> onFix,
                                         std::function<void(const AuditGroup&)> onAgent) {
  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 8, 0, 8);
  header->setSpacing(10);
  auto* expand = new QPushButton(this);
  expand->setObjectName(QStringLiteral("expand"));
  expand->setFlat(true);
  expand->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* eh = new QHBoxLayout(expand);
  eh->setContentsMargins(0, 0, 0, 0);
  eh->setSpacing(8);
  chevron_ = PlainLabel(QStringLiteral("\u203A"), expand);
  chevron_->setFixedWidth(12);
  chevron_->setStyleSheet(QStringLiteral("color: palette(midlight); font-weight: 600;"));
  eh->addWidget(chevron_);
  QColor color = audit::SeverityColor(group_.severity);
  QLabel* dot = PlainLabel(QString(), expand);
  dot->setObjectName(QStringLiteral("severityDot"));
  dot->setFixedSize(8, 8);
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(color.name()));
  eh->addWidget(dot);
  QLabel* name = PlainLabel(Q(Labels::AuditKind(group_.id)), expand);
  QFont nf = name->font();
  nf.setPixelSize(13);
  nf.setWeight(QFont::Medium);
  name->setFont(nf);
  eh->addWidget(name);
  eh->addWidget(settings::Pill(QString::number(group_.count), color, expand));
  eh->addStretch(1);
  // A push button takes its size hint from its own text and icon, not from a layout placed inside
  // it, so the room for the labels is reserved by hand.
  expand->setMinimumHeight(24);
  connect(expand, &QPushButton::clicked, this, [this] { SetExpanded(!expanded_); });
  header->addWidget(expand, 1);
  for (const std::string& fk : group_.fixKinds) {
    auto* b = new QPushButton(QStringLiteral("修复：") + Q(Labels::FixKind(fk)), this);
    // The callback and the kind are captured by value because the button outlives this call. An
    // empty callback makes the click do nothing.
    connect(b, &QPushButton::clicked, this, [onFix, fk] {
      if (onFix) onFix(fk);
    });
    fixButtons_ << b;
    header->addWidget(b);
  }
  // agent_ stays null when the assistant is not offered, so users of AgentButton() have to check
  // it.
  if (group_.AgentHelps()) {
    agent_ = new QPushButton(QStringLiteral("\u2726 让助手处理"), this);
    agent_->setToolTip(QStringLiteral("交给助手处理这一类问题"));
    connect(agent_, &QPushButton::clicked, this, [this, onAgent] {
      if (onAgent) onAgent(group_);
    });
    header->addWidget(agent_);
  }
  return header;
}

// The first issues of the group, then how many more there are; hidden until the group is expanded.
QWidget* AuditGroupView::BuildList(int shown) {
  list_ = new QWidget(this);
  auto* lv = new QVBoxLayout(list_);
  lv->setContentsMargins(30, 0, 0, 10);
  lv->setSpacing(8);
  const int listed = std::min<int>(shown, static_cast<int>(group_.issues.size()));
  for (int n = 0; n < listed; ++n) {
    lv->addLayout(IssueRow(group_.issues[size_t(n)]));
  }
  // The remainder is taken from the count, not from the listed issues. With shown at 30, 40 issues
  // and a count of 45, 30 rows are built and this line reports 15.
  if (listed < group_.count) {
    QLabel* more = PlainLabel(
        QStringLiteral("还有 ") + QString::number(group_.count - listed) + QStringLiteral(" 条没有列出"),
        list_);
    more->setObjectName(QStringLiteral("issue"));
    more->setStyleSheet(QStringLiteral("color: palette(midlight);"));
    lv->addWidget(more);
  }
  // Matches expanded_, which starts out false.
  list_->hide();
  return list_;
}

// An issue's message, its title and folder, and a link to its article.
QHBoxLayout* AuditGroupView::IssueRow(const AuditIssue& issue) {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  QLabel* msg = PlainLabel(Q(issue.message), list_);
  // IssueTexts finds labels by this name. The caption and the remainder line carry it too, so
  // renaming one drops its text from that result.
  msg->setObjectName(QStringLiteral("issue"));
  msg->setTextInteractionFlags(Qt::TextSelectableByMouse);
  msg->setWordWrap(true);
  texts->addWidget(msg);
  QStringList caption;
  if (issue.title && !issue.title->empty()) caption << Q(*issue.title);
  if (!issue.directory.empty()) caption << Q(issue.directory);
  if (!caption.isEmpty()) {
    QLabel* c = PlainLabel(caption.join(QStringLiteral(" · ")), list_);
    c->setObjectName(QStringLiteral("issue"));
    c->setStyleSheet(QStringLiteral("color: palette(midlight);"));
    texts->addWidget(c);
  }
  row->addLayout(texts, 1);
  if (issue.articleID && !issue.articleID->empty()) {
    auto* view = new QPushButton(QStringLiteral("查看"), list_);
    view->setObjectName(QStringLiteral("view"));
    view->setFlat(true);
    const std::string article = *issue.articleID;
    // The click handler keeps its own copy of the id and a plain pointer to the model, so the
    // model has to outlive this view.
    AppModel* model = &app_;
    connect(view, &QPushButton::clicked, this, [model, article] {
      model->SetSidebar(SidebarItem{SidebarItem::Screen::Library, std::nullopt});
      model->SetOpenArticle(article);
    });
    row->addWidget(view, 0, Qt::AlignTop);
  }
  return row;
}

// Changes the flag, the chevron and the list together, for clicks and for outside callers alike,
// so the three stay in step.
void AuditGroupView::SetExpanded(bool on) {
  expanded_ = on;
  chevron_->setText(on ? QStringLiteral("\u2304") : QStringLiteral("\u203A"));
  list_->setVisible(on);
}

// Searches by object name and ignores visibility, so a collapsed group returns its texts as well.
QStringList AuditGroupView::IssueTexts() const {
  QStringList out;
  for (QLabel* l : list_->findChildren<QLabel*>(QStringLiteral("issue"))) out << l->text();
  return out;
}

StatTile::StatTile(const QString& title, const QString& value, const QString& caption, const QColor& color,
                   std::string_view systemImage, QWidget* parent)
    : QFrame(parent), color_(color) {
  setObjectName(QStringLiteral("card"));
  setAttribute(Qt::WA_StyledBackground);
  // The #card selector confines the rule to the tile itself. A rule without a selector would also
  // apply to the child labels and draw a border around them.
  setStyleSheet(QStringLiteral(
      "#card { background: palette(base); border: 1px solid rgba(0,0,0,20); border-radius: 10px; }"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(14, 14, 14, 14);
  v->setSpacing(6);
  auto* head = new QHBoxLayout;
  head->setSpacing(5);
  if (!systemImage.empty()) {
    QLabel* icon = PlainLabel(Theme::Glyph(systemImage), this);
    QFont f = icon->font();
    f.setPixelSize(11);
    icon->setFont(f);
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    head->addWidget(icon);
  }
  title_ = PlainLabel(title, this);
  title_->setFont(Fonts::Callout());
  title_->setForegroundRole(QPalette::PlaceholderText);
  head->addWidget(title_);
  head->addStretch(1);
  v->addLayout(head);
  value_ = PlainLabel(value, this);
  value_->setObjectName(QStringLiteral("value"));
  QFont vf = value_->font();
  vf.setPixelSize(26);
  vf.setWeight(QFont::DemiBold);
  value_->setFont(vf);
  value_->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
  value_->setMinimumWidth(0);
  v->addWidget(value_);
  // Without a caption no label is made and caption_ stays null, which Caption() turns into an
  // empty string.
  if (!caption.isEmpty()) {
    caption_ = PlainLabel(caption, this);
    caption_->setObjectName(QStringLiteral("caption"));
    caption_->setWordWrap(true);
    caption_->setFont(Fonts::Caption());
    caption_->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::Tertiary().name()));
    // Two lines at most: the height of two lines of the caption font.
    caption_->setMaximumHeight(QFontMetrics(caption_->font()).lineSpacing() * 2 + 2);
    v->addWidget(caption_);
  }
}

QString StatTile::Title() const { return title_->text(); }
QString StatTile::Value() const { return value_->text(); }
QString StatTile::Caption() const { return caption_ != nullptr ? caption_->text() : QString(); }

}  // namespace orvane::app
