/*
 * Lets the user manage model providers, assign a provider and model to three roles, and choose the
 * assistant's step limit. Role changes go through SetRole, which sends them to the core and hands
 * the returned providers to AppModel. The page does not edit its own rows or boxes after a change:
 * AppModel::Changed for providers or roles leads to Rebuild, which draws them again from the
 * model. The step limit takes another path, written to QSettings by the page and read back through
 * AssistantMaxSteps.
 */
#include "Views/Settings/model_settings_view.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QStandardItemModel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Util/labels.h"
#include "Util/qt_text.h"
#include "Views/Settings/provider_editor.h"
#include "Views/Settings/provider_presets.h"
#include "Views/Settings/settings_parts.h"

namespace orvane::app {

namespace {
// The position in this array is also the index into pickers_ and advanced_, and the loops run to
// 3, so a new role needs all of them changed together.
constexpr const char* kRoles[] = {"default", "summary", "agent"};
// Shared by the buttons that write the limit and AssistantMaxSteps, which reads it.
constexpr const char* kStepsKey = "orvane.assistant.maxSteps";

QString RoleDescription(const std::string& role) {
  if (role == "default") return QStringLiteral("没有单独指定时使用的模型");
  if (role == "summary") return QStringLiteral("收藏时生成摘要");
  return QStringLiteral("助手对话，需要支持工具调用");
}
}  // namespace

// done may be empty. It is called directly when there is no API or the request fails; on success
// it is handed to RefreshInfo after the new providers are applied. A caller therefore learns that
// the attempt ended, not whether it worked.
void SetRole(AppModel& app, const std::string& role, const std::string& provider, const std::string& model,
             int64_t maxTokens, double temperature, std::function<void()> done) {
  APIClient* api = app.API();
  if (!api) {
    app.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    if (done) done();
    return;
  }
  QJsonObject body{{"role", Q(role)},
                   {"provider", Q(provider)},
                   {"model", Q(model)},
                   {"max_tokens", static_cast<qint64>(maxTokens)},
                   {"temperature", temperature}};
  AppModel* a = &app;
  api->Post<ProvidersOut>("providers/set_role", body, std::nullopt, [a, done](CallResult<ProvidersOut> r) {
    if (!r) {
      a->Report(r.error());
      if (done) done();
      return;
    }
    a->ApplyProviders(std::move(*r));
    a->RefreshInfo(done);
  });
}

// Accepts only the three values the page offers. A missing entry, text that is not a number, or a
// value such as 75 gives 50.
int AssistantMaxSteps() {
  int v = QSettings().value(QLatin1String(kStepsKey), 50).toInt();
  return v == 50 || v == 100 || v == 200 ? v : 50;
}

RoleAdvanced::RoleAdvanced(AppModel& app, std::string role, RoleConfig config, QWidget* parent)
    : QDialog(parent), app_(app), role_(std::move(role)), config_(std::move(config)) {
  setFixedWidth(330);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(12);
  auto* title = new QLabel(Q(Labels::Role(role_)) + QStringLiteral(" · 高级"), this);
  QFont f = title->font();
  f.setBold(true);
  title->setFont(f);
  v->addWidget(title);
  auto* r1 = new QHBoxLayout();
  auto* l1 = new QLabel(QStringLiteral("最大输出 tokens"), this);
  l1->setFixedWidth(120);
  // Written with the user's locale, so 4096 may appear as 4,096; Save has to read the same form
  // back.
  tokens_ = new QLineEdit(QLocale().toString(static_cast<qlonglong>(config_.maxTokens)), this);
  tokens_->setFixedWidth(90);
  r1->addWidget(l1);
  r1->addWidget(tokens_);
  r1->addStretch(1);
  v->addLayout(r1);
  auto* r2 = new QHBoxLayout();
  auto* l2 = new QLabel(QStringLiteral("温度"), this);
  l2->setFixedWidth(120);
  temperature_ = new QSlider(Qt::Horizontal, this);
  // The slider holds tenths, so 0 to 20 covers 0.0 to 2.0. A temperature of 0.7 becomes position
  // 7, and 1.26 is rounded to 13 and shown as 1.3. Values outside the range are clamped by the
  // slider.
  temperature_->setRange(0, 20);
  temperature_->setValue(static_cast<int>(std::lround(config_.temperature * 10)));
  temperature_->setFixedWidth(130);
  auto* value = new QLabel(this);
  value->setFixedWidth(28);
  auto show = [value, this] { value->setText(QString::asprintf("%.1f", temperature_->value() / 10.0)); };
  // The slider already has its value by now and the signal is not connected yet, so the label
  // needs this first call.
  show();
  connect(temperature_, &QSlider::valueChanged, this, show);
  r2->addWidget(l2);
  r2->addWidget(temperature_);
  r2->addWidget(value);
  v->addLayout(r2);
  auto* r3 = new QHBoxLayout();
  r3->addStretch(1);
  auto* ok = new QPushButton(QStringLiteral("好"), this);
  ok->setDefault(true);
  r3->addWidget(ok);
  v->addLayout(r3);
  connect(ok, &QPushButton::clicked, this, &RoleAdvanced::Save);
}

void RoleAdvanced::Save() {
  bool parsed = false;
  // The locale form is tried first, then the plain form without group separators. Text that
  // neither can read counts as 0, and anything below 1 is raised to 1.
  qlonglong tokens = QLocale().toLongLong(tokens_->text(), &parsed);
  if (!parsed) tokens = tokens_->text().toLongLong(&parsed);
  int64_t maxTokens = std::max<int64_t>(parsed ? tokens : 0, 1);
  QPointer<RoleAdvanced> self(this);
  // Provider and model are sent unchanged from the configuration the dialog was opened with. The
  // guard is needed because the dialog lives on the caller's stack and may be closed, and so
  // destroyed, before the request ends. Since SetRole calls done after a failure too, the dialog
  // closes then as well.
  SetRole(app_, role_, config_.provider, config_.model, maxTokens, temperature_->value() / 10.0, [self] {
    if (self) self->accept();
  });
}

ModelSettingsView::ModelSettingsView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(18, 18, 18, 18);
  v->setSpacing(16);

  auto s1 = settings::Section(QStringLiteral("模型供应商"),
                              QStringLiteral("API Key 加密保存在这台电脑上，只在请求模型时使用。"), body);
  providers_ = new QVBoxLayout();
  s1.layout->addLayout(providers_);
  add_ = new QToolButton(s1.box);
  add_->setText(QStringLiteral("＋ 添加供应商"));
  add_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  add_->setAutoRaise(true);
  add_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(add_);
  for (const ProviderPreset& p : ProviderPreset::All()) {
    // Copied for the lambda, which runs long after the loop variable is gone.
    ProviderPreset preset = p;
    menu->addAction(Q(p.name), this, [this, preset] {
      OpenEditor(ProviderEditorItem{QUuid::createUuid(), std::nullopt, preset});
    });
  }
  add_->setMenu(menu);
  s1.layout->addWidget(add_, 0, Qt::AlignLeft);
  v->addWidget(s1.box);

  auto s2 = settings::Section(QStringLiteral("模型分配"),
                              QStringLiteral("摘要和助手没有单独指定时，使用「默认」。摘要每篇文章最多调用一"
                                             "次，选个便宜的小模型就够了；助手需要支持工具调用的模型。"),
                              body);
  for (int i = 0; i < 3; ++i) {
    std::string role = kRoles[i];
    auto* row = new QHBoxLayout();
    auto* labels = new QVBoxLayout();
    labels->setSpacing(2);
    labels->addWidget(new QLabel(Q(Labels::Role(role)), s2.box));
    auto* desc = new QLabel(RoleDescription(role), s2.box);
    desc->setStyleSheet(QStringLiteral("color: palette(mid);"));
    labels->addWidget(desc);
    row->addLayout(labels, 1);
    pickers_[i] = new QComboBox(s2.box);
    pickers_[i]->setMaximumWidth(300);
    pickers_[i]->setMinimumWidth(220);
    // activated fires only for a choice made by the user. A signal for every index change would
    // send the assignment back to the core whenever code moved the selection.
    connect(pickers_[i], &QComboBox::activated, this,
            [this, i, role](int index) { PickRole(role, pickers_[i]->itemData(index).toString()); });
    row->addWidget(pickers_[i]);
    advanced_[i] = new QToolButton(s2.box);
    advanced_[i]->setText(QStringLiteral("⚙"));
    advanced_[i]->setToolTip(QStringLiteral("最大输出长度与温度"));
    advanced_[i]->setAutoRaise(true);
    connect(advanced_[i], &QToolButton::clicked, this, [this, role] {
      // The role is looked up at the click, not when the page is built, so the dialog starts from
      // the current configuration. A role without an assignment has nothing to edit.
      auto it = app_.Roles().find(role);
      if (it == app_.Roles().end()) return;
      RoleAdvanced dlg(app_, role, it->second, this);
      dlg.exec();
    });
    row->addWidget(advanced_[i]);
    s2.layout->addLayout(row);
  }
  v->addWidget(s2.box);

  auto s3 = settings::Section(
      QStringLiteral("助手"),
      QStringLiteral("助手单轮对话最多执行的步数（一次模型调用 + "
                     "工具执行为一步）。步数越多，一轮里能完成的整理工作越多，消耗的 token 也越多。"),
      body);
  auto* sr = new QHBoxLayout();
  sr->addWidget(new QLabel(QStringLiteral("助手最大步数"), s3.box), 1);
  steps_ = new QButtonGroup(this);
  int stored = QSettings().value(QLatin1String(kStepsKey), 50).toInt();
  for (int n : {50, 100, 200}) {
    auto* b = new QPushButton(QString::number(n), s3.box);
    b->setCheckable(true);
    b->setChecked(stored == n);
    // The button's id is the step count itself, so idClicked passes the exact number to store.
    steps_->addButton(b, n);
    sr->addWidget(b);
  }
  connect(steps_, &QButtonGroup::idClicked, this,
          [](int n) { QSettings().setValue(QLatin1String(kStepsKey), n); });
  s3.layout->addLayout(sr);
  v->addWidget(s3.box);
  v->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll);

  connect(&app_, &AppModel::Changed, this, [this](AppProperty p) {
    if (p == AppProperty::Providers || p == AppProperty::Roles) Rebuild();
  });
  // The first fill; from here on the signal above keeps the page in step with the model.
  Rebuild();
}

// Gives null for a name that is not in kRoles, so callers must test the result.
QComboBox* ModelSettingsView::RolePicker(const std::string& role) const {
  for (int i = 0; i < 3; ++i) {
    if (role == kRoles[i]) return pickers_[i];
  }
  return nullptr;
}

QToolButton* ModelSettingsView::AdvancedButton(const std::string& role) const {
  for (int i = 0; i < 3; ++i) {
    if (role == kRoles[i]) return advanced_[i];
  }
  return nullptr;
}

// The editor lives on the stack and is gone when this returns. onEditorOpened, when set, gets it
// first; if it has shown the editor or ended it with a non-zero result, the modal loop is skipped.
void ModelSettingsView::OpenEditor(ProviderEditorItem item) {
  ProviderEditor editor(app_, std::move(item), this);
  if (onEditorOpened) onEditorOpened(editor);
  if (editor.isVisible() || editor.result() != 0) return;
  editor.exec();
}

// The first entry has an empty value and stands for no assignment; the others join provider id and
// model with kSep, the form PickRole takes apart.
QList<std::pair<QString, QString>> ModelSettingsView::RoleOptions(const std::string& role) const {
  QList<std::pair<QString, QString>> out;
  out.push_back({role == "default" ? QStringLiteral("未指定") : QStringLiteral("跟随默认"), QString()});
  auto it = app_.Roles().find(role);
  for (const Provider& p : app_.Providers()) {
    std::vector<std::string> options = p.models;
    // An assigned model missing from its provider's list is added, so the current choice can still
    // be shown. With models a and b and c assigned, the options are a, b and c.
    if (it != app_.Roles().end() && it->second.provider == p.id &&
        std::find(options.begin(), options.end(), it->second.model) == options.end()) {
      options.push_back(it->second.model);
    }
    for (const std::string& m : options)
      out.push_back({Q(p.name) + QStringLiteral(" · ") + Q(m), Q(p.id) + QChar(kSep) + Q(m)});
  }
  return out;
}

// An empty value clears the assignment by sending an empty provider and model. Otherwise the value
// must split into exactly two parts, or nothing is sent. The token limit and temperature of an
// existing assignment are carried over, so changing the model does not lose them; a role without
// one sends 0 for both.
void ModelSettingsView::PickRole(const std::string& role, const QString& value) {
  if (value.isEmpty()) return SetRole(app_, role, "", "", 0, 0);
  QStringList parts = value.split(QChar(kSep));
  if (parts.size() != 2) return;
  auto it = app_.Roles().find(role);
  int64_t maxTokens = it == app_.Roles().end() ? 0 : it->second.maxTokens;
  double temperature = it == app_.Roles().end() ? 0 : it->second.temperature;
  SetRole(app_, role, parts[0].toStdString(), parts[1].toStdString(), maxTokens, temperature);
}

// Redraws the provider rows and the role boxes from AppModel's current data. It keeps no state
// between runs, so it may be called any number of times.
void ModelSettingsView::Rebuild() {
  // A layout item does not own its widget, so the two are deleted separately. Leaving out the
  // first delete would keep old rows on the page.
  while (QLayoutItem* item = providers_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (app_.Providers().empty()) {
    auto* empty = new QLabel(QStringLiteral(
        "还没有添加模型供应商。收藏、判重、搜索都不需要模型；配置后可以生成摘要、让助手回答问题。"));
    empty->setWordWrap(true);
    empty->setStyleSheet(QStringLiteral("color: palette(mid);"));
    providers_->addWidget(empty);
  }
  for (const Provider& p : app_.Providers()) {
    // Created without a parent; adding it to the providers_ layout further down gives it one, and
    // deleting the row later takes its labels and buttons with it.
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("provider:") + Q(p.id));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 2, 0, 2);
    h->setSpacing(10);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    auto* top = new QHBoxLayout();
    top->setSpacing(6);
    auto* name = new QLabel(Q(p.name), row);
    // The name is data, so markup-like characters in it must show as typed and not be read as rich
    // text.
    name->setTextFormat(Qt::PlainText);
    QFont nf = name->font();
    nf.setWeight(QFont::Medium);
    name->setFont(nf);
    top->addWidget(name);
    top->addWidget(
        settings::Pill(p.kind == "anthropic" ? QStringLiteral("Anthropic") : QStringLiteral("OpenAI 兼容"),
                       QColor(0x88, 0x88, 0x88), row));
    top->addWidget(p.hasKey ? settings::Pill(QStringLiteral("● 已设置密钥"), QColor(0x16, 0xa3, 0x4a), row)
                            : settings::Pill(QStringLiteral("没有密钥"), QColor(0xd9, 0x77, 0x06), row));
    top->addStretch(1);
    texts->addLayout(top);
    QString host = Fmt::Host(Q(p.baseURL));
    auto* caption = new QLabel((host.isEmpty() ? QStringLiteral("默认地址") : host) + QStringLiteral(" · ") +
                                   QString::number(p.models.size()) + QStringLiteral(" 个模型"),
                               row);
    caption->setTextFormat(Qt::PlainText);
    caption->setStyleSheet(QStringLiteral("color: palette(mid);"));
    texts->addWidget(caption);
    h->addLayout(texts, 1);
    auto* edit = new QPushButton(QStringLiteral("编辑"), row);
    // The lambdas keep their own copy, because p refers into the app's provider list, which can be
    // replaced before a click.
    Provider copy = p;
    connect(edit, &QPushButton::clicked, this, [this, copy] {
      OpenEditor(ProviderEditorItem{QUuid::createUuid(), copy, std::nullopt});
    });
    h->addWidget(edit);
    auto* del = new QToolButton(row);
    del->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
    del->setToolTip(QStringLiteral("删除"));
    connect(del, &QToolButton::clicked, this, [this, copy] {
      Platform::Alert alert{Platform::AlertStyle::Warning,
                            "删除「" + copy.name + "」？",
                            "指定了这个供应商的模型分配也会一起清除。",
                            {"删除", "取消"},
                            0};
      if (settings::Confirm(app_, alert) != 0) return;
      // The row is not removed here; it disappears when a provider change makes the page rebuild.
      app_.DeleteProvider(copy.id);
    });
    h->addWidget(del);
    providers_->addWidget(row);
  }
  for (int i = 0; i < 3; ++i) {
    std::string role = kRoles[i];
    QComboBox* c = pickers_[i];
    // Clearing and refilling moves the index, and the blocker keeps the box silent during that.
    QSignalBlocker block(c);
    c->clear();
    auto it = app_.Roles().find(role);
    // Without an assignment this stays empty and so matches the first option. Otherwise it has the
    // same provider, kSep and model form as the option values, which makes plain comparison
    // enough.
    QString current =
        it == app_.Roles().end() ? QString() : Q(it->second.provider) + QChar(kSep) + Q(it->second.model);
    int selected = -1;
    for (const auto& [label, value] : RoleOptions(role)) {
      // The count before adding is the index the new item will get: with two items present, the
      // third lands at 2.
      if (value == current) selected = c->count();
      c->addItem(label, value);
    }
    // Needed even when nothing matched, since the first addItem selects item 0 by itself. With -1
    // the box shows no choice, for example when the assigned provider is not in the list.
    c->setCurrentIndex(selected);
    // Enabled under the same condition the click handler tests, so the dialog is offered only for
    // a role that has a configuration.
    advanced_[i]->setEnabled(it != app_.Roles().end());
  }
}

}  // namespace orvane::app
