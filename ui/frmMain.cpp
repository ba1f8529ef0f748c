#include "ui/frmMain.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "core/HostNames.h"
#include "platform/Platform.h"
#include "store/RuleStore.h"
#include "ui/Artwork.h"
#include "ui/DialupMonitor.h"
#include "ui/FirewallLink.h"
#include "ui/Form.h"
#include "ui/InfoPanel.h"
#include "ui/PathText.h"
#include "ui/QtView.h"
#include "ui/SysTray.h"
#include "ui/Twips.h"
#include "ui/frmAbout.h"
#include "ui/frmApplications.h"
#include "ui/frmLog.h"

namespace {

constexpr int kClientWidth = 10305;
constexpr int kClientHeight = 5715;
constexpr int kStatusBarHeight = 255;

const QString kNoName = QStringLiteral("(No Application Name)");
const QString kTrayTip = QStringLiteral("Orvanta Firewall");

// Item data of a row of the list.
enum RowRole {
    kRoleTag = Qt::UserRole,
    kRoleIcon,
    kRolePid,
    kRoleStart,
    kRoleEndpoints,
    kRoleSite,  // the site sets the program's rule
};

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A tray picture with the mark of a service that is not running over its
// lower right part.
QIcon MarkedServiceAway(const QIcon& face) {
    QIcon marked;
    const QIcon mark = ArtIcon(QStringLiteral("tray_off"));
    for (int px : {16, 24, 32, 48, 64}) {
        QPixmap pm = face.pixmap(QSize(px, px), 1.0);
        if (pm.isNull()) continue;
        {
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            const int side = px * 5 / 8;
            p.drawPixmap(QRect(px - side, px - side, side, side),
                         mark.pixmap(QSize(side, side), 1.0));
        }
        marked.addPixmap(pm);
    }
    return marked;
}

// The file name of a path: after the last "/" or "\", the whole text if none.
QString FileNameOf(const QString& path) {
    const int cut =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

struct LevelTexts {
    ov::SecurityLevel level;
    const char* status;
    const char* tip;
};
constexpr LevelTexts kLevels[] = {
    {ov::SecurityLevel::BlockAll, "Všem aplikacím je blokován přístup k síti",
     "Orvanta Firewall - Vše blokováno"},
    {ov::SecurityLevel::Normal, "Normální režim", "Orvanta Firewall - Normální režim"},
    {ov::SecurityLevel::AllowAll, "Všem aplikacím je povolen přístup k síti",
     "Orvanta Firewall - Neaktivní"},
};

}  // namespace

void PictureBox::mouseReleaseEvent(QMouseEvent* e) {
    QLabel::mouseReleaseEvent(e);
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
}

void ProgramList::mousePressEvent(QMouseEvent* e) {
    QTreeWidget::mousePressEvent(e);
    emit MouseDown(e->button());
}

frmMain::frmMain(FirewallLink& link, ov::Platform& os, QWidget* parent)
    : QWidget(parent), link_(link), os_(os), programFolder_(Q(link.ProgramFolder())) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Orvanta Firewall"));
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    SetClientSizeTwips(this, kClientWidth, kClientHeight);
    setWindowIcon(ArtIcon(QStringLiteral("start")));
    // The window's sizes were drawn for an 8-point sans serif face.
    QFont face = font();
    face.setPointSizeF(8.0);
    setFont(face);

    for (int i = 1; i <= 10; ++i) ilTray.push_back(ArtIcon(QStringLiteral("tray%1").arg(i)));
    for (const char* name : {"list_ask", "list_block", "list_trust"})
        ilListview.push_back(ArtIcon(QLatin1String(name)));

    BuildControls();
    BuildMenus();

    ActiveXNotice = [this] {
        QMessageBox::information(
            this, QStringLiteral("Orvanta Firewall"),
            QStringLiteral("Tato volba je funkčí, pouze v případě,\r\nže v programu Internet "
                           "Explorer omezíte ActiveX."));
    };
    ConfirmExit = [this](const QString& text) {
        return QMessageBox::question(this, QStringLiteral("Orvanta Firewall"), text,
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    ExitProgram = [] {
        std::fflush(nullptr);
        std::_Exit(0);
    };
    PopupMenu = [](QMenu* menu) { menu->popup(QCursor::pos()); };

    dialup_ = std::make_unique<DialupMonitor>(os_, lblActiveConn, Check1, this);
    info_ = std::make_unique<InfoPanel>(os_, www, countx, programFolder_);
    view_ = std::make_unique<QtView>(link_, *this);
    link_.SetEvents(view_.get());

    // The tray component, made from the window's stored settings.
    SysTray = new cSysTray(this);
    SysTray->setObjectName(QStringLiteral("SysTray"));
    connect(SysTray, &cSysTray::MouseDown, this, [this](int, unsigned) { OpenMenu(MnuPopuptray); });

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    connect(Timer1, &QTimer::timeout, this, [this] { link_.Tick(); });
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(5000);
    Timer2->setSingleShot(true);
    connect(Timer2, &QTimer::timeout, this, [this] { SetTrayImage(10); });
    timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("timer"));
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, [this] {
        dialup_->Poll();
        SysTray->setTrayTip(connected_ ? kTrayTip : NoServiceText());
    });
    Timer4 = new QTimer(this);
    Timer4->setObjectName(QStringLiteral("Timer4"));
    Timer4->setInterval(1000);
    connect(Timer4, &QTimer::timeout, this, [this] { info_->Tick(); });
}

frmMain::~frmMain() { link_.SetEvents(nullptr); }

void frmMain::BuildControls() {
    auto place = [this](QWidget* w, const char* name, int l, int t, int wd, int h) {
        w->setObjectName(QLatin1String(name));
        w->setGeometry(TwipsRect(l, t, wd, h, this));
    };

    Shape1 = new QFrame(this);
    place(Shape1, "Shape1", 120, 75, 4860, 495);
    Shape1->setFrameShape(QFrame::Box);
    Shape1->setFrameShadow(QFrame::Plain);
    Shape1->setLineWidth(1);

    struct Btn {
        PictureBox** box;
        const char* name;
        int left, width;
        const char* art;
        const char* tip;
    };
    const Btn buttons[] = {
        {&Image3, "Image3", 120, 1500, "btn_security",
         "Nastavení úrovně zabezpečení v modulu \"Velumina\""},
        {&Image4, "Image4", 1575, 960, "btn_logs", "Záznamy"},
        {&Image5, "Image5", 2505, 1425, "btn_help", nullptr},
        {&Image6, "Image6", 3885, 1080, "btn_end", nullptr},
    };
    for (const Btn& b : buttons) {
        auto* box = new PictureBox(this);
        place(box, b.name, b.left, 135, b.width, 375);
        box->setPixmap(ArtPixmap(QLatin1String(b.art), box->size()));
        box->setCursor(Qt::PointingHandCursor);
        if (b.tip != nullptr) box->setToolTip(QString::fromUtf8(b.tip));
        *b.box = box;
    }

    lvFirewall = new ProgramList(this);
    place(lvFirewall, "lvFirewall", 120, 720, 6375, 2655);
    lvFirewall->setToolTip(
        QStringLiteral("Zde je zobrazen seznam aplikací, které zrovna pracují v síti"));
    lvFirewall->setColumnCount(4);
    lvFirewall->setHeaderLabels({QStringLiteral("Aplikace"), QStringLiteral("Verze"),
                                 QStringLiteral("Umístění na disku"),
                                 QStringLiteral("Vzdálený počítač")});
    lvFirewall->setRootIsDecorated(false);
    lvFirewall->setUniformRowHeights(true);
    lvFirewall->setSelectionMode(QAbstractItemView::SingleSelection);
    lvFirewall->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvFirewall->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvFirewall->setIconSize(QSize(16, 16));
    lvFirewall->header()->setStretchLastSection(false);
    lvFirewall->setColumnWidth(0, TwipsToPixels(2440, this));
    lvFirewall->setColumnWidth(1, TwipsToPixels(1440, this));
    lvFirewall->setColumnWidth(2, TwipsToPixels(8440, this));
    lvFirewall->setColumnWidth(3, TwipsToPixels(4320, this));
    connect(lvFirewall, &ProgramList::MouseDown, this, &frmMain::lvFirewall_MouseDown);

    Frame1 = new QGroupBox(QStringLiteral("Telefonické připojení "), this);
    place(Frame1, "Frame1", 6960, 1200, 3135, 1215);
    Label2 = new QLabel(QStringLiteral("Aktivní připojení:"), Frame1);
    place(Label2, "Label2", 120, 240, 1215, 255);
    lblActiveConn = new QLabel(QStringLiteral("<nedostupné>"), Frame1);
    lblActiveConn->setTextFormat(Qt::PlainText);
    place(lblActiveConn, "lblActiveConn", 120, 480, 2895, 255);
    Check1 = new QCheckBox(QStringLiteral("Upozorňovat při změně"), Frame1);
    place(Check1, "Check1", 120, 840, 2775, 255);

    Frame2 = new QGroupBox(QStringLiteral("Speciální ochranné funkce"), this);
    place(Frame2, "Frame2", 6960, 2520, 3135, 855);
    Check4 = new QCheckBox(QStringLiteral("Blokovat všechny ActiveX "), Frame2);
    place(Check4, "Check4", 120, 240, 2895, 255);
    Check5 = new QCheckBox(QStringLiteral("Detekce trojských koní \"voláním\""), Frame2);
    place(Check5, "Check5", 120, 480, 2895, 255);
    // The designed widths were drawn for a narrower font: shrink rather than cut.
    FitText(Label2, Label2->text(), 2);
    for (QCheckBox* box : {Check1, Check4, Check5}) {
        FitText(box, box->text(),
                style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                    style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box) + 4);
    }
    connect(Check1, &QCheckBox::clicked, this,
            [this] { CheckClicked(Check1, QStringLiteral("check1")); });
    connect(Check4, &QCheckBox::clicked, this,
            [this] { CheckClicked(Check4, QStringLiteral("check4")); });
    connect(Check5, &QCheckBox::clicked, this,
            [this] { CheckClicked(Check5, QStringLiteral("check5")); });

    const QString infoTip = QStringLiteral(
        "Zde se budou zobrazovat informace o dostupných aktualizacích a nových modulech Plug-In ");
    Frame3 = new QGroupBox(QStringLiteral("InfoFrame"), this);
    place(Frame3, "Frame3", 240, 3495, 9735, 1575);
    Frame3->setToolTip(infoTip);
    www = new QTextBrowser(Frame3);
    place(www, "www", 120, 240, 9495, 1215);
    www->setToolTip(infoTip);
    www->setOpenLinks(false);
    countx = new QLabel(QStringLiteral("1"), Frame3);
    place(countx, "countx", 5640, 240, 375, 255);
    countx->setVisible(false);

    // The maker's lines and the decoration.
    QPalette blue = palette();
    blue.setColor(QPalette::WindowText, QColor(0, 0, 255));
    lblCopyright = new QLabel(QStringLiteral("© %1 Orvanta Software").arg(OV_RELEASE_YEAR), this);
    place(lblCopyright, "lblCopyright", 240, 5160, 2415, 255);
    lblCopyright->setPalette(blue);
    lblWeb = new QLabel(QStringLiteral("www.orvanta.example"), this);
    place(lblWeb, "lblWeb", 2760, 5160, 2415, 255);
    lblWeb->setPalette(blue);

    Image1 = new QLabel(this);
    place(Image1, "Image1", 6525, 0, 1080, 1080);
    Image1->setPixmap(ArtPixmap(QStringLiteral("logo"), Image1->size()));
    Image2 = new QLabel(this);
    place(Image2, "Image2", 7680, 240, 2100, 840);
    Image2->setPixmap(ArtPixmap(QStringLiteral("logo2"), Image2->size()));
    Image8 = new QLabel(this);
    place(Image8, "Image8", 9810, 285, 480, 480);
    Image8->setPixmap(ArtPixmap(QStringLiteral("start"), Image8->size()));
    Image7 = new QLabel(this);
    place(Image7, "Image7", 6600, 5160, 3705, 270);
    Image7->setPixmap(ArtPixmap(QStringLiteral("image7"), Image7->size()));
    Image7->setCursor(Qt::WhatsThisCursor);
    Image7->setToolTip(
        QStringLiteral("Technologie Velumina: Orvanta Software, www.orvanta.example"));

    auto line = [this, &place](const char* name, int top, int width) {
        auto* l = new QFrame(this);
        place(l, name, 120, top, width, 15);
        l->setFrameShape(QFrame::NoFrame);
        l->setAutoFillBackground(true);
        QPalette p = l->palette();
        p.setColor(QPalette::Window, QColor(0, 0, 255));
        l->setPalette(p);
        return l;
    };
    // The upper line ends before the logos, the lower one spans the window.
    Line1 = line("Line1", 630, 6375);
    Line2 = line("Line2", 5100, 10065);

    // The pass counters lie below the client area, as designed.
    struct Counter {
        QLabel** label;
        const char* name;
        int left, top;
        QColor colour;
    };
    const Counter counters[] = {
        {&lblIncoming, "lblIncoming", 3720, 6480, QColor(0, 192, 0)},
        {&lblOutgoing, "lblOutgoing", 6120, 6600, QColor(128, 128, 255)},
        {&lblBlocked, "lblBlocked", 6120, 7080, QColor(255, 0, 0)},
    };
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPointSizeF(9.75);
    tahoma.setBold(true);
    for (const Counter& c : counters) {
        auto* l = new QLabel(QStringLiteral("0"), this);
        place(l, c.name, c.left, c.top, 1560, 240);
        l->setAlignment(Qt::AlignCenter);
        l->setFont(tahoma);
        l->setAutoFillBackground(true);
        QPalette p = l->palette();
        p.setColor(QPalette::Window, Qt::black);
        p.setColor(QPalette::WindowText, c.colour);
        l->setPalette(p);
        *c.label = l;
    }

    StatusBar1 = new QStatusBar(this);
    place(StatusBar1, "StatusBar1", 0, kClientHeight - kStatusBarHeight, kClientWidth,
          kStatusBarHeight);
    StatusBar1->setSizeGripEnabled(false);
    // The bar is one line high: its panels take all of it, without frames.
    StatusBar1->setContentsMargins(0, 0, 0, 0);
    StatusBar1->setStyleSheet(QStringLiteral("QStatusBar::item { border: none; }"));
    StatusPanel1 = new QLabel(QStringLiteral("Stav:"), StatusBar1);
    StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
    StatusPanel2 = new QLabel(QStringLiteral("Normální režim"), StatusBar1);
    StatusPanel2->setObjectName(QStringLiteral("StatusPanel2"));
    StatusNotice = new QLabel(StatusBar1);
    StatusNotice->setObjectName(QStringLiteral("StatusNotice"));
    QPalette red = StatusNotice->palette();
    red.setColor(QPalette::WindowText, QColor(192, 0, 0));
    StatusNotice->setPalette(red);
    StatusNotice->setVisible(false);
    StatusBar1->addWidget(StatusPanel1);
    StatusBar1->addWidget(StatusPanel2, 1);
    StatusBar1->addWidget(StatusNotice, 2);

    connect(Image3, &PictureBox::clicked, this, [this] { OpenMenu(mnuSecurity); });
    connect(Image4, &PictureBox::clicked, this, [this] { OpenMenu(mnuLog); });
    connect(Image5, &PictureBox::clicked, this, [this] { OpenMenu(mnuHelp); });
    connect(Image6, &PictureBox::clicked, this, [this] { OpenMenu(mnuEnd); });
}

void frmMain::BuildMenus() {
    auto menu = [this](const char* name, const QString& title) {
        auto* m = new QMenu(title, this);
        m->setObjectName(QLatin1String(name));
        return m;
    };
    auto item = [](QMenu* m, const char* name, const QString& text) {
        QAction* a = m->addAction(text);
        a->setObjectName(QLatin1String(name));
        return a;
    };

    mnuFirewall = menu("mnuFirewall", QStringLiteral("Firewall"));
    mnuFirewallTrust = item(mnuFirewall, "mnuFirewallTrust", QStringLiteral("Povolit"));
    mnuFirewallAsk = item(mnuFirewall, "mnuFirewallAsk", QStringLiteral("Žádat souhlas"));
    mnuFirewallBlock = item(mnuFirewall, "mnuFirewallBlock", QStringLiteral("Blokovat"));
    mnuFirewall->addSeparator();
    mnuFirewallTerminate =
        item(mnuFirewall, "mnuFirewallTerminate", QStringLiteral("Vždy ukončit program "));
    connect(mnuFirewallTrust, &QAction::triggered, this, &frmMain::RuleTrust);
    connect(mnuFirewallAsk, &QAction::triggered, this, &frmMain::RuleAsk);
    connect(mnuFirewallBlock, &QAction::triggered, this, &frmMain::RuleBlock);
    connect(mnuFirewallTerminate, &QAction::triggered, this, &frmMain::RuleTerminate);

    mnuSecurity = menu("mnuSecurity", QStringLiteral("Úroveň zabezpečení"));
    mnuSecurityBlock = item(mnuSecurity, "mnuSecurityBlock", QStringLiteral("Blokovat vše"));
    mnuSecurityNormal =
        item(mnuSecurity, "mnuSecurityNormal", QStringLiteral("Střední (doporučeno)"));
    mnuSecurityAllow = item(mnuSecurity, "mnuSecurityAllow", QStringLiteral("Povolit vše"));
    for (QAction* a : {mnuSecurityBlock, mnuSecurityNormal, mnuSecurityAllow})
        a->setCheckable(true);
    mnuSecurityNormal->setChecked(true);
    mnuSecurity->addSeparator();
    mnuapps = item(mnuSecurity, "mnuapps", QStringLiteral("Nastavení pro aplikace"));
    mnuUnasked = item(mnuSecurity, "mnuUnasked",
                      QStringLiteral("Bez spuštěných oken odmítat neznámé aplikace"));
    mnuUnasked->setCheckable(true);
    mnuUnasked->setVisible(false);  // shown to administrators
    connect(mnuUnasked, &QAction::triggered, this, [this](bool checked) {
        // The tick follows the service's word, not the click.
        mnuUnasked->setChecked(refuseUnasked_);
        if (connected_) link_.SetRefuseUnasked(checked);
    });
    connect(mnuSecurityBlock, &QAction::triggered, this,
            [this] { RequestLevel(ov::SecurityLevel::BlockAll); });
    connect(mnuSecurityNormal, &QAction::triggered, this,
            [this] { RequestLevel(ov::SecurityLevel::Normal); });
    connect(mnuSecurityAllow, &QAction::triggered, this,
            [this] { RequestLevel(ov::SecurityLevel::AllowAll); });
    connect(mnuapps, &QAction::triggered, this,
            [this] { frmApplications::ShowOrRaise(link_, this); });

    mnuLog = menu("mnuLog", QStringLiteral("Logy (záznamy)"));
    mnuToolsLogsTraffic = item(mnuLog, "mnuToolsLogsTraffic", QStringLiteral("Přnos dat"));
    mnuToolsLogsSecurity = item(mnuLog, "mnuToolsLogsSecurity", QStringLiteral("Aplikace"));
    connect(mnuToolsLogsTraffic, &QAction::triggered, this,
            [this] { frmLogTraffic::ShowOrRaise(link_, this); });
    connect(mnuToolsLogsSecurity, &QAction::triggered, this,
            [this] { frmLogSecurity::ShowOrRaise(link_, this); });

    mnuHelp = menu("mnuHelp", QStringLiteral("Nápověda"));
    mnuOnLine = item(mnuHelp, "mnuOnLine", QStringLiteral("Orvanta Firewall ON-LINE"));
    mnuAbout = item(mnuHelp, "mnuAbout", QStringLiteral("O programu"));
    connect(mnuOnLine, &QAction::triggered, this, [] { InfoPanel::OpenOnlinePage(); });
    connect(mnuAbout, &QAction::triggered, this, [this] { frmAbout::ShowOrRaise(this); });

    mnuEnd = menu("mnuEnd", QStringLiteral("Konec"));
    mnuHide = item(mnuEnd, "mnuHide", QStringLiteral("Skrýt"));
    mnuEnd->addSeparator();
    mnuExitAction = item(mnuEnd, "mnuExit", QStringLiteral("Ukončit"));
    connect(mnuHide, &QAction::triggered, this, &QWidget::hide);
    connect(mnuExitAction, &QAction::triggered, this, [this] {
        if (!ConfirmExit || ConfirmExit(ExitQuestion())) mnuExit_Click();
    });

    MnuPopuptray = menu("MnuPopuptray", QString());
    showmain = item(MnuPopuptray, "showmain", QStringLiteral("Zobrazit hlavní okno"));
    nmublock =
        item(MnuPopuptray, "nmublock", QStringLiteral("Otevřít okno IE a blokovat v něm POP-UP"));
    nmublock->setEnabled(false);  // it has nothing to do
    connect(showmain, &QAction::triggered, this, &frmMain::ShowMain);
}

void frmMain::ShowMain() {
    show();
    raise();
    activateWindow();
}

void frmMain::OpenMenu(QMenu* menu) {
    if (PopupMenu) PopupMenu(menu);
}

// ---------------------------------------------------------------------------
// Start-up

void frmMain::Load() {
    // Until the service says who we are, nothing can be changed.
    EnableChanges(false);
    // Every step stands on its own: a failing one is skipped.
    try {
        link_.Start();
    } catch (...) {
    }
    {
        // The icon comes first: a notice the restored boxes show waits for
        // the user, and the firewall is to be seen meanwhile.
        cSysTray::Properties tray;
        tray.InTray = true;
        tray.TrayIcon =
            QVariant::fromValue(ServiceAway() ? MarkedServiceAway(ArtIcon(QStringLiteral("start")))
                                              : ArtIcon(QStringLiteral("start")));
        tray.TrayTip = kTrayTip;
        SysTray->Load(tray);
    }
    try {
        RestoreCheckBoxes();
    } catch (...) {
    }
    try {
        info_->NavigateHome();
    } catch (...) {
    }
    try {
        RegisterAutostart();
    } catch (...) {
    }

    ShowCapabilityNotice();

    Timer1->start();
    Timer2->start();
    timer->start();
    Timer4->start();
}

void frmMain::CheckClicked(QCheckBox* box, const QString& key) {
    // A grayed box comes only from the stored state; a click takes it out of
    // that state for good, so that further clicks go between ticked and clear.
    if (box->isTristate() && box->checkState() != Qt::PartiallyChecked) box->setTristate(false);
    QSettings settings(SettingsOrganisation());
    settings.beginGroup(SettingsGroup());
    const Qt::CheckState state = box->checkState();
    const int value = state == Qt::PartiallyChecked ? 2 : (state == Qt::Checked ? 1 : 0);
    settings.setValue(key, QString::number(value));
    settings.endGroup();
    settings.sync();
    if (box == Check4 && box->checkState() == Qt::Checked && ActiveXNotice) ActiveXNotice();
}

void frmMain::RestoreCheckBoxes() {
    struct Box {
        QCheckBox* box;
        const char* key;
        const char* def;
    };
    const Box boxes[] = {{Check1, "check1", "1"}, {Check4, "check4", "0"}, {Check5, "check5", "0"}};
    for (const Box& b : boxes) {
        QString text;
        {
            QSettings settings(SettingsOrganisation());
            settings.beginGroup(SettingsGroup());
            text = settings.value(QLatin1String(b.key), QLatin1String(b.def)).toString();
        }
        bool ok = false;
        const int state = text.trimmed().toInt(&ok);
        if (!ok || state < 0 || state > 2) continue;  // no valid state: the box stays clear
        const Qt::CheckState wanted = state == 2   ? Qt::PartiallyChecked
                                      : state == 1 ? Qt::Checked
                                                   : Qt::Unchecked;
        if (wanted == b.box->checkState()) continue;
        b.box->setCheckState(wanted);  // a grayed box stays grayed until clicked
        // Restoring is a change of the box: it runs what a click runs.
        CheckClicked(b.box, QLatin1String(b.key));
    }
}

QString frmMain::AutostartFolder() {
    QString base;
    const QByteArray dirs = qgetenv("XDG_CONFIG_DIRS");
    for (const QByteArray& d : dirs.split(':')) {
        if (d.isEmpty()) continue;
        const QString dir = QString::fromLocal8Bit(d);
        if (QDir::isAbsolutePath(dir)) {
            base = dir;
            break;
        }
    }
    if (base.isEmpty()) base = QStringLiteral("/etc/xdg");
    return base + QStringLiteral("/autostart");
}

QString frmMain::QuoteExecArgument(const QString& argument) {
    // Quoting of the Exec key: inside double quotes '"', '`', '$' and '\'
    // take a backslash; '%' is doubled so that no field code is read.
    QString quoted = QStringLiteral("\"");
    for (QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%')) quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // Then the escapes of a string value, which are undone first by a reader.
    QString value;
    for (QChar c : quoted) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

QString frmMain::AutostartEntry(const QString& programFolder) {
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Orvanta FW\nExec=") +
           QuoteExecArgument(programFolder + QStringLiteral("/OV_FW")) +
           QStringLiteral("\nTerminal=false\n");
}

void frmMain::RegisterAutostart() {
    const QString folder = AutostartFolder();
    QDir().mkpath(folder);
    QSaveFile file(folder + QStringLiteral("/orvanta-fw.desktop"));
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(AutostartEntry(programFolder_).toUtf8());
    file.commit();  // a failure is ignored
}

QString frmMain::NoServiceText() {
    return QStringLiteral("Služba Orvanta Firewall neběží – počítač není chráněn.");
}

void frmMain::ShowUnasked(bool refuse) {
    refuseUnasked_ = refuse;
    mnuUnasked->setChecked(refuse);
}

QString frmMain::AdminHint() {
    QString user = QString::fromLocal8Bit(qgetenv("USER"));
    if (user.isEmpty()) user = QStringLiteral("UŽIVATEL");
    return QStringLiteral(
               "Pravidla a úroveň mění jen správci firewallu. Správcem se stanete "
               "příkazem „sudo adduser %1 orvanta“ a novým přihlášením.")
        .arg(user);
}

QString frmMain::ExitQuestion() const {
    return QStringLiteral(
               "Po ukončení oken Orvanta Firewall dál chrání počítač: pravidla platí a záznamy "
               "se zapisují. Na neznámé aplikace se ale nikdo nezeptá: dokud okna znovu "
               "nespustíte, jejich spojení budou ") +
           (refuseUnasked_ ? QStringLiteral("odmítnuta") : QStringLiteral("povolena")) +
           QStringLiteral(" a zapsána do záznamu. Ukončit okna?");
}

void frmMain::EnableChanges(bool enabled) {
    for (QAction* a : {mnuSecurityBlock, mnuSecurityNormal, mnuSecurityAllow, mnuFirewallTrust,
                       mnuFirewallAsk, mnuFirewallBlock, mnuFirewallTerminate, mnuUnasked})
        a->setEnabled(enabled);
}

void frmMain::ShowStatus(ov::SecurityLevel level, bool admin, const std::string& notice) {
    SetSecurityLevel(level);
    admin_ = admin;
    // Only an administrator may change levels and rules.
    EnableChanges(admin);
    mnuUnasked->setVisible(admin);
    // A user who may not change anything learns how to become an administrator.
    if (!admin && !adminHintShown_) {
        adminHintShown_ = true;
        StatusBar1->showMessage(AdminHint());
    }
    if (notice != notice_) {
        notice_ = notice;
        ShowCapabilityNotice();
    }
}

QString frmMain::NoServiceStatus() { return QStringLiteral("Nechráněno"); }

QString frmMain::NoServiceCommand() {
    return QStringLiteral(
        "Služba Orvanta Firewall neběží. Spusťte ji: systemctl start orvanta-firewall");
}

QString frmMain::ServiceBackText() {
    return QStringLiteral("Služba Orvanta Firewall opět běží – počítač je chráněn.");
}

void frmMain::ShowConnection(bool connected) {
    connected_ = connected;
    const Service was = service_;
    service_ = connected ? Service::Running : Service::Away;
    if (was != service_) ShowTrayFace();
    if (!connected) {
        StatusBar1->clearMessage();
        StatusPanel2->setText(NoServiceStatus());
        // Nobody would carry out a level or a rule chosen now: nothing may
        // look chosen. The service's status enables them again.
        EnableChanges(false);
        StatusNotice->setText(NoServiceCommand());
        StatusNotice->setToolTip(NoServiceText());
        StatusNotice->setVisible(true);
        SysTray->setTrayTip(NoServiceText());
        notice_.clear();
        return;
    }
    StatusNotice->clear();
    StatusNotice->setVisible(false);
    SetSecurityLevel(Level());
    SysTray->setTrayTip(kTrayTip);
    ShowCapabilityNotice();
    if (was != Service::Away) return;
    // Said where the user looks: the status line and a note at the tray icon.
    StatusBar1->showMessage(ServiceBackText(), 15000);
    if (QSystemTrayIcon* icon = SysTray->NativeIcon();
        icon != nullptr && QSystemTrayIcon::isSystemTrayAvailable())
        icon->showMessage(QStringLiteral("Orvanta Firewall"), ServiceBackText(),
                          QSystemTrayIcon::Information, 10000);
}

void frmMain::ShowRefusal(const std::string& what) { StatusBar1->showMessage(Q(what), 10000); }

void frmMain::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    link_.SetMainWindowVisible(true);
}

void frmMain::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    link_.SetMainWindowVisible(false);
}

void frmMain::RequestLevel(ov::SecurityLevel level) {
    if (!connected_) {
        SetSecurityLevel(shownLevel_);  // the check mark goes back where it was
        return;
    }
    SetSecurityLevel(level);
    link_.SetLevel(level);
}

void frmMain::ShowCapabilityNotice() {
    const QString notice = Q(notice_);
    if (notice.isEmpty()) return;
    StatusNotice->setText(notice);
    StatusNotice->setToolTip(notice);
    StatusNotice->setVisible(true);
    if (QSystemTrayIcon* icon = SysTray->NativeIcon();
        icon != nullptr && QSystemTrayIcon::isSystemTrayAvailable())
        icon->showMessage(QStringLiteral("Orvanta Firewall"), notice, QSystemTrayIcon::Warning,
                          15000);
}

void frmMain::closeEvent(QCloseEvent* e) {
    // Closing only hides: the program runs on in the tray.
    e->ignore();
    hide();
}

void frmMain::mnuExit_Click() {
    Timer1->stop();
    Timer2->stop();
    timer->stop();
    Timer4->stop();
    SysTray->setInTray(false);
    // The firewall goes on; what was frozen for our questions runs again.
    link_.Quit();
    if (ExitProgram) ExitProgram();
}

// ---------------------------------------------------------------------------
// Security levels

ov::SecurityLevel frmMain::Level() const {
    if (mnuSecurityAllow->isChecked()) return ov::SecurityLevel::AllowAll;
    if (mnuSecurityBlock->isChecked()) return ov::SecurityLevel::BlockAll;
    return ov::SecurityLevel::Normal;
}

void frmMain::SetSecurityLevel(ov::SecurityLevel level) {
    shownLevel_ = level;
    for (const LevelTexts& t : kLevels) {
        if (t.level != level) continue;
        StatusPanel2->setText(QString::fromUtf8(t.status));
        mnuSecurityNormal->setChecked(level == ov::SecurityLevel::Normal);
        mnuSecurityAllow->setChecked(level == ov::SecurityLevel::AllowAll);
        mnuSecurityBlock->setChecked(level == ov::SecurityLevel::BlockAll);
        SysTray->setTrayTip(QString::fromUtf8(t.tip));
    }
}

// ---------------------------------------------------------------------------
// Tray picture and list

void frmMain::SetTrayImage(int image) {
    if (image < 1 || image > static_cast<int>(ilTray.size())) return;
    trayImage_ = image;
    ShowTrayFace();
}

void frmMain::ShowTrayFace() {
    const QIcon face = trayImage_ >= 1 && trayImage_ <= static_cast<int>(ilTray.size())
                           ? ilTray[trayImage_ - 1]
                           : ArtIcon(QStringLiteral("start"));
    SysTray->setTrayIcon(ServiceAway() ? MarkedServiceAway(face) : face);
}

void frmMain::StartIdleTimer() { Timer2->start(); }

int frmMain::RowIcon(const QTreeWidgetItem* row) { return row->data(0, kRoleIcon).toInt(); }

ov::ConnectionIdentity frmMain::RowIdentity(const QTreeWidgetItem* row) {
    ov::ConnectionIdentity id;
    id.ProcessId = row->data(0, kRolePid).toInt();
    id.StartTime = row->data(0, kRoleStart).toULongLong();
    const QStringList ends = row->data(0, kRoleEndpoints).toStringList();
    if (ends.size() == 4) {
        id.LocalAddress = ends[0].toStdString();
        id.LocalPort = ends[1].toStdString();
        id.RemoteAddress = ends[2].toStdString();
        id.RemotePort = ends[3].toStdString();
    }
    return id;
}

static void SetRowIcon(QTreeWidgetItem* row, int icon, const std::vector<QIcon>& images) {
    row->setData(0, kRoleIcon, icon);
    row->setIcon(0,
                 icon >= 1 && icon <= static_cast<int>(images.size()) ? images[icon - 1] : QIcon());
}

void frmMain::RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters) {
    lvFirewall->clear();
    for (const ov::ListItem& it : items) {
        auto* row = new QTreeWidgetItem(lvFirewall);
        row->setText(0, ov::ui::ShowPath(it.Name));
        row->setText(1, ov::ui::ShowPath(it.Version));
        ov::ui::SetRowPath(row, 2, it.Path);
        // The host name is text from the network: shown escaped like a path.
        row->setText(3, ov::ui::ShowPath(ov::NamedAddress(it.RemoteName, it.Conn.RemoteAddress)));
        row->setData(0, kRoleTag, it.Tag);
        row->setData(0, kRolePid, it.Conn.ProcessId);
        row->setData(0, kRoleStart, QVariant::fromValue<qulonglong>(it.Conn.StartTime));
        row->setData(0, kRoleEndpoints,
                     QStringList{Q(it.Conn.LocalAddress), Q(it.Conn.LocalPort),
                                 Q(it.Conn.RemoteAddress), Q(it.Conn.RemotePort)});
        row->setData(0, kRoleSite, it.Site);
        SetRowIcon(row, it.Icon, ilListview);
    }
    lblIncoming->setText(QString::number(counters.IncomingCount));
    lblOutgoing->setText(QString::number(counters.OutgoingCount));
    lblBlocked->setText(QString::number(counters.BlockedCount));
}

void frmMain::SetIconForPath(const std::string& path, int icon) {
    for (int i = 0; i < lvFirewall->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = lvFirewall->topLevelItem(i);
        if (ov::ui::RowPath(row, 2) == path) {
            SetRowIcon(row, icon, ilListview);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// The rule menu

void frmMain::lvFirewall_MouseDown(Qt::MouseButton button) {
    QTreeWidgetItem* row = lvFirewall->currentItem();
    if (row != nullptr && !row->isSelected()) row = nullptr;
    QString name = row != nullptr ? row->text(0) : QString();
    const int position = row != nullptr ? lvFirewall->indexOfTopLevelItem(row) + 1 : 0;
    mnuFirewall->setProperty("Tag", QString::number(position));
    if (row != nullptr) {
        // The command acts on this program, whatever the list shows later.
        target_.valid = true;
        target_.path = ov::ui::RowPath(row, 2);
        target_.conn = RowIdentity(row);
    } else {
        target_ = MenuTarget{};
    }
    if (name == kNoName && row != nullptr) name = FileNameOf(row->text(2));
    if (button != Qt::RightButton || name.isEmpty()) return;
    mnuFirewallTrust->setText(QStringLiteral("Povolit ") + name);
    mnuFirewallAsk->setText(QStringLiteral("Žádat souhlas ") + name);
    mnuFirewallBlock->setText(QStringLiteral("Blokovat ") + name);
    mnuFirewallTerminate->setText(QStringLiteral("Vždy ukončit program ") + name);
    // A rule the site sets is not the user's to change.
    const bool site = row != nullptr && row->data(0, kRoleSite).toBool();
    for (QAction* a : {mnuFirewallTrust, mnuFirewallAsk, mnuFirewallBlock, mnuFirewallTerminate})
        a->setEnabled(admin_ && !site);
    OpenMenu(mnuFirewall);
}

QTreeWidgetItem* frmMain::RowOf(const std::string& path, const ov::ConnectionIdentity& conn) const {
    for (int i = 0; i < lvFirewall->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = lvFirewall->topLevelItem(i);
        const ov::ConnectionIdentity id = RowIdentity(row);
        if (ov::ui::RowPath(row, 2) == path && id.ProcessId == conn.ProcessId &&
            id.StartTime == conn.StartTime)
            return row;
    }
    return nullptr;
}

QTreeWidgetItem* frmMain::TargetRow() const { return RowOf(target_.path, target_.conn); }

bool frmMain::StoreTargetRule(const char* code) {
    if (!target_.valid || target_.path.empty()) return false;
    // The firewall changes nothing when the program is no longer running.
    return link_.RuleCommand(target_.path, code, target_.conn);
}

void frmMain::ApplyRule(const char* code) {
    // The row changes when the firewall says the change is made (ShowRuleDone);
    // a refusal is shown in its place and the row stays as it was.
    if (!target_.valid || target_.path.empty()) return;
    if (!StoreTargetRule(code)) ShowRefusal(NoServiceText().toStdString());
}

void frmMain::ShowRuleDone(const std::string& path, const std::string& code,
                           const ov::ConnectionIdentity& conn) {
    QTreeWidgetItem* row = RowOf(path, conn);
    if (row == nullptr) return;
    if (code == ov::rules::kTerminate) {
        delete row;
    } else if (code == ov::rules::kTrust) {
        SetRowIcon(row, 3, ilListview);
    } else if (code == ov::rules::kAsk) {
        SetRowIcon(row, 1, ilListview);
    } else if (code == ov::rules::kBlock) {
        SetRowIcon(row, 2, ilListview);
    }
}

void frmMain::RuleTrust() { ApplyRule(ov::rules::kTrust); }
void frmMain::RuleAsk() { ApplyRule(ov::rules::kAsk); }
void frmMain::RuleBlock() { ApplyRule(ov::rules::kBlock); }
void frmMain::RuleTerminate() { ApplyRule(ov::rules::kTerminate); }
