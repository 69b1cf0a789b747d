#include "Views/Connectors/connector_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <charconv>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Core/api_error.h"
#include "Util/qt_text.h"
#include "Views/Connectors/connector_icon.h"
#include "Views/Library/row_text.h"
#include "Views/components.h"
#include "textutil/text.h"

namespace orvane::app {
namespace {

// An optional sign, then one or more digits 0-9, within the signed 64-bit range.
bool IsInteger(const std::string& text) {
  std::string_view v = text;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::string_view digits = !v.empty() && v.front() == '-' && text.front() != '+' ? v.substr(1) : v;
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && ptr == v.data() + v.size();
}

bool StoredSecret(const ConnectorEditorItem& item, const std::string& key) {
  if (!item.existing) return false;
  const auto& keys = item.existing->secretKeys;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

namespace editor {

bool IsSecret(const ConnectorField& f) { return f.type == "secret" || f.secret; }

EditorState Load(const ConnectorEditorItem& item, const std::vector<Connector>& connectors) {
  EditorState s;
  if (item.existing) {
    s.name = item.existing->name;
    s.enabled = item.existing->enabled;
  } else {
    int64_t n = std::count_if(connectors.begin(), connectors.end(),
                              [&](const Connector& c) { return c.kind == item.kind.id; });
    s.name = n >= 1 ? item.kind.name + " " + std::to_string(n + 1) : item.kind.name;
  }
  for (const ConnectorField& f : item.kind.fields) {
    if (IsSecret(f)) continue;
    if (item.existing) {
      auto it = item.existing->settings.find(f.key);
      if (it != item.existing->settings.end()) {
        s.values[f.key] = it->second;
        continue;
      }
    }
    s.values[f.key] = f.defaultValue.value_or("");
  }
  return s;
}

std::optional<std::string> Problem(const ConnectorEditorItem& item, const EditorState& state) {
  auto valueOf = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : std::string(textutil::TrimSpace(it->second));
  };
  for (const ConnectorField& f : item.kind.fields) {
    if (!f.required) continue;
    bool ok = IsSecret(f) ? (StoredSecret(item, f.key) && !state.cleared.contains(f.key)) ||
                                !valueOf(state.secrets, f.key).empty()
                          : !valueOf(state.values, f.key).empty();
    if (!ok) return "请填写「" + f.label + "」";
  }
  for (const ConnectorField& f : item.kind.fields) {
    if (f.type != "number") continue;
    std::string v = valueOf(state.values, f.key);
    if (!v.empty() && !IsInteger(v)) return "「" + f.label + "」需要是数字";
  }
  return std::nullopt;
}

QJsonObject SaveBody(const ConnectorEditorItem& item, const EditorState& state) {
  QJsonObject body;
  if (item.existing) body.insert(QStringLiteral("id"), Q(item.existing->id));
  body.insert(QStringLiteral("kind"), Q(item.kind.id));
  body.insert(QStringLiteral("name"), Q(std::string(textutil::TrimSpace(state.name))));
  body.insert(QStringLiteral("enabled"), state.enabled);
  QJsonObject settings, secrets;
  for (const auto& [k, v] : state.values) settings.insert(Q(k), Q(std::string(textutil::TrimSpace(v))));
  for (const auto& [k, v] : state.secrets) {
    std::string t(textutil::TrimSpace(v));
    if (!t.empty()) secrets.insert(Q(k), Q(t));
  }
  QJsonArray clear;
  for (const std::string& k : state.cleared) clear.append(Q(k));
  body.insert(QStringLiteral("settings"), settings);
  body.insert(QStringLiteral("secrets"), secrets);
  body.insert(QStringLiteral("clear_secrets"), clear);
  return body;
}

}  // namespace editor

ConnectorEditor::ConnectorEditor(AppModel& app, ConnectorEditorItem item, OnSaved onSaved, QWidget* parent)
    : QDialog(parent), app_(app), item_(std::move(item)), onSaved_(std::move(onSaved)) {
  // The state is loaded once per opening; a redraw never overwrites what the user typed.
  state_ = editor::Load(item_, app_.Connectors());
  setFixedSize(560, 580);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  auto* header = new QWidget(this);
  auto* hh = new QHBoxLayout(header);
  hh->setContentsMargins(20, 20, 20, 20);
  hh->setSpacing(12);
  hh->addWidget(new ConnectorIcon(Q(item_.kind.id), 40, header));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  QString title = item_.existing ? QStringLiteral("编辑 ") + Q(item_.existing->name)
                                 : QStringLiteral("添加 ") + Q(item_.kind.name);
  setWindowTitle(title);
  QLabel* t = PlainLabel(title, header);
  QFont tf = t->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.25);
  tf.setWeight(QFont::DemiBold);
  t->setFont(tf);
  titles->addWidget(t);
  QLabel* desc = PlainLabel(Q(item_.kind.description), header);
  desc->setWordWrap(true);
  desc->setStyleSheet(QStringLiteral("color: palette(mid);"));
  titles->addWidget(desc);
  hh->addLayout(titles, 1);
  v->addWidget(header);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  formBody_ = new QWidget(scroll);
  form_ = new QVBoxLayout(formBody_);
  form_->setContentsMargins(20, 20, 20, 20);
  form_->setSpacing(14);
  scroll->setWidget(formBody_);
  v->addWidget(scroll, 1);

  auto* bar = new QWidget(this);
  auto* bh = new QHBoxLayout(bar);
  bh->setContentsMargins(16, 16, 16, 16);
  bh->setSpacing(10);
  auto* cancel = new QPushButton(QStringLiteral("取消"), bar);
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  bh->addWidget(cancel);
  bh->addStretch(1);
  problem_ = PlainLabel(QString(), bar);
  problem_->setStyleSheet(QStringLiteral("color: palette(mid);"));
  bh->addWidget(problem_);
  auto* busy = new QProgressBar(bar);
  busy->setRange(0, 0);
  busy->setFixedWidth(40);
  busy->setTextVisible(false);
  busy->hide();
  spinner_ = busy;
  bh->addWidget(busy);
  if (item_.kind.qrLogin) {
    saveOnly_ = new QPushButton(QStringLiteral("仅保存"), bar);
    saveOnly_->setAutoDefault(false);
    connect(saveOnly_, &QPushButton::clicked, this, [this] { Save(false); });
    bh->addWidget(saveOnly_);
    save_ = new QPushButton(QStringLiteral("保存并扫码登录"), bar);
    connect(save_, &QPushButton::clicked, this, [this] { Save(true); });
  } else {
    save_ = new QPushButton(QStringLiteral("保存"), bar);
    connect(save_, &QPushButton::clicked, this, [this] { Save(false); });
  }
  save_->setDefault(true);
  bh->addWidget(save_);
  v->addWidget(bar);
  Rebuild();
}

QLineEdit* ConnectorEditor::FieldEdit(const std::string& key) const {
  auto it = edits_.find(key);
  return it == edits_.end() ? nullptr : it->second;
}

void ConnectorEditor::UpdateProblem() {
  auto p = editor::Problem(item_, state_);
  problem_->setText(p ? Q(*p) : QString());
  problem_->setVisible(p.has_value());
}

QWidget* ConnectorEditor::SecretControl(const ConnectorField& f) {
  auto* w = new QWidget(formBody_);
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  const std::string key = f.key;
  if (state_.cleared.contains(key)) {
    QLabel* l = PlainLabel(QStringLiteral("保存后清除"), w);
    l->setStyleSheet(QStringLiteral("color: #f39c12;"));
    h->addWidget(l);
    auto* undo = new QPushButton(QStringLiteral("撤销"), w);
    undo->setAutoDefault(false);
    connect(undo, &QPushButton::clicked, this, [this, key] {
      state_.cleared.erase(key);
      QMetaObject::invokeMethod(this, &ConnectorEditor::Rebuild, Qt::QueuedConnection);
    });
    h->addWidget(undo);
    h->addStretch(1);
    return w;
  }
  auto* e = new QLineEdit(w);
  e->setEchoMode(QLineEdit::Password);
  e->setText(Q(state_.secrets[key]));
  bool stored = StoredSecret(item_, key);
  e->setPlaceholderText(stored ? QStringLiteral("已设置，留空则保持不变") : Q(f.placeholder.value_or("")));
  connect(e, &QLineEdit::textChanged, this, [this, key](const QString& t) {
    state_.secrets[key] = t.toStdString();
    UpdateProblem();
  });
  edits_[key] = e;
  h->addWidget(e, 1);
  if (stored) {
    auto* clear = new QPushButton(QStringLiteral("清除"), w);
    clear->setAutoDefault(false);
    connect(clear, &QPushButton::clicked, this, [this, key] {
      state_.cleared.insert(key);
      state_.secrets[key] = "";
      QMetaObject::invokeMethod(this, &ConnectorEditor::Rebuild, Qt::QueuedConnection);
    });
    h->addWidget(clear);
  }
  return w;
}

QWidget* ConnectorEditor::Control(const ConnectorField& f) {
  const std::string key = f.key;
  if (f.type == "secret") return SecretControl(f);
  std::string shown = state_.values.contains(key) ? state_.values[key] : f.defaultValue.value_or("");
  if (f.type == "bool") {
    auto* c = new QCheckBox(formBody_);
    c->setChecked(shown == "true");
    connect(c, &QCheckBox::toggled, this, [this, key](bool on) {
      state_.values[key] = on ? "true" : "false";
      UpdateProblem();
    });
    return c;
  }
  if (f.type == "select") {
    auto* c = new QComboBox(formBody_);
    int current = -1;
    for (const ConnectorOption& o : f.options.value_or(std::vector<ConnectorOption>{})) {
      if (o.value == shown) current = c->count();
      c->addItem(Q(o.label), Q(o.value));
    }
    c->setCurrentIndex(current);
    connect(c, &QComboBox::activated, this, [this, key, c](int i) {
      state_.values[key] = c->itemData(i).toString().toStdString();
      UpdateProblem();
    });
    return c;
  }
  auto* e = new QLineEdit(formBody_);
  e->setText(Q(state_.values[key]));
  e->setPlaceholderText(Q(f.placeholder ? *f.placeholder : f.defaultValue.value_or("")));
  connect(e, &QLineEdit::textChanged, this, [this, key](const QString& t) {
    state_.values[key] = t.toStdString();
    UpdateProblem();
  });
  edits_[key] = e;
  return e;
}

void ConnectorEditor::Rebuild() {
  edits_.clear();
  while (QLayoutItem* it = form_->takeAt(0)) {
    if (it->widget()) it->widget()->deleteLater();
    delete it;
  }
  // The label column is as wide as the widest label (never below 116), so none is cut.
  QFontMetrics fm(formBody_->font());
  int column = 116;
  for (const QString& l : {QStringLiteral("名称"), QStringLiteral("启用")})
    column = std::max(column, fm.horizontalAdvance(l) + 2);
  for (const ConnectorField& f : item_.kind.fields) {
    column = std::max(column,
                      fm.horizontalAdvance(Q(f.label) + (f.required ? QStringLiteral(" *") : QString())) + 2);
  }
  auto row = [this, column](const QString& label, QWidget* control) {
    return FormRow(label, control, formBody_, FormRowOptions{.labelColumn = column, .spacing = 12});
  };
  if (item_.kind.setup && !item_.kind.setup->empty()) {
    QLabel* s = PlainLabel(QStringLiteral("\u24D8 ") + Q(*item_.kind.setup), formBody_);
    s->setWordWrap(true);
    QColor a = rowtext::Accent();
    s->setStyleSheet(
        QStringLiteral("QLabel { background: rgba(%1,%2,%3,20); border-radius: 8px; padding: 10px; }")
            .arg(a.red())
            .arg(a.green())
            .arg(a.blue()));
    form_->addWidget(s);
  }
  auto* name = new QLineEdit(formBody_);
  name->setText(Q(state_.name));
  name->setPlaceholderText(Q(item_.kind.name));
  connect(name, &QLineEdit::textChanged, this, [this](const QString& t) { state_.name = t.toStdString(); });
  form_->addWidget(row(QStringLiteral("名称"), name));
  for (const ConnectorField& f : item_.kind.fields) {
    QString label = Q(f.label) + (f.required ? QStringLiteral(" *") : QString());
    auto* box = new QWidget(formBody_);
    auto* bv = new QVBoxLayout(box);
    bv->setContentsMargins(0, 0, 0, 0);
    bv->setSpacing(4);
    bv->addWidget(row(label, Control(f)));
    if (f.help && !f.help->empty()) {
      QLabel* help = PlainLabel(Q(*f.help), box);
      help->setWordWrap(true);
      // Under the field, not the label: padding of its style sheet, as a label's own margins are
      // reset by its frame.
      help->setStyleSheet(QStringLiteral("color: palette(midlight); padding-left: %1px;").arg(column + 12));
      bv->addWidget(help);
    }
    form_->addWidget(box);
  }
  auto* enabled = new QCheckBox(formBody_);
  enabled->setChecked(state_.enabled);
  connect(enabled, &QCheckBox::toggled, this, [this](bool on) { state_.enabled = on; });
  form_->addWidget(row(QStringLiteral("启用"), enabled));
  form_->addStretch(1);
  UpdateProblem();
}

void ConnectorEditor::Save(bool thenLogin) {
  if (saving_) return;
  if (auto p = editor::Problem(item_, state_)) {
    app_.ShowToast(*p, true);
    return;
  }
  saving_ = true;
  save_->setEnabled(false);
  if (saveOnly_) saveOnly_->setEnabled(false);
  spinner_->show();
  QJsonObject body = editor::SaveBody(item_, state_);
  QPointer<ConnectorEditor> self(this);
  AppModel* app = &app_;
  OnSaved onSaved = onSaved_;
  auto finish = [self] {
    if (!self) return;
    self->saving_ = false;
    self->save_->setEnabled(true);
    if (self->saveOnly_) self->saveOnly_->setEnabled(true);
    self->spinner_->hide();
  };
  if (!app->API()) {
    app->Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    finish();
    return;
  }
  // The save outlives the sheet: closing it meanwhile still refreshes the list and reports back.
  app->API()->Post<ConnectorOut>(QStringLiteral("connectors/save"), body, std::nullopt,
                                 [app, self, finish, onSaved, thenLogin](CallResult<ConnectorOut> r) {
                                   if (!r) {
                                     app->Report(r.error());
                                     finish();
                                     return;
                                   }
                                   Connector saved = r->connector;
                                   app->RefreshConnectors([self, finish, onSaved, saved, thenLogin] {
                                     finish();
                                     if (self) self->accept();
                                     if (onSaved) onSaved(saved, thenLogin);
                                   });
                                 });
}

}  // namespace orvane::app
