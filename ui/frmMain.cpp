/*
 * Builds the main window in code and turns what the user does there into calls on its helpers. The
 * constructor makes the controls, then the menus, then the list and check box helpers that keep
 * pointers to them, so this order matters. Picture clicks, the list's rule menu and the tray menu
 * go through OpenMenu, while menu choices go on to status_, list_ or another window. Data comes
 * back through RefreshList, which fills the rows and the counters. Closing the window only hides
 * it, and showing or hiding it is reported to the firewall link; leaving the program goes through
 * the ExitChosen hook.
 */
#include "ui/frmMain.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStatusBar>
#include <QStyle>
#include <QTextBrowser>

#include "store/RuleStore.h"
#include "ui/Artwork.h"
#include "ui/FirewallLink.h"
#include "ui/Form.h"
#include "ui/InfoPanel.h"
#include "ui/SysTray.h"
#include "ui/Twips.h"
#include "ui/frmAbout.h"
#include "ui/frmApplications.h"
#include "ui/frmLog.h"

namespace {

// Sizes are in twips, 1/1440 of an inch. At 96 dpi a pixel is 15 twips, so the client area is 687
// x 381 pixels and the status bar 17 pixels high.
constexpr int kClientWidth = 10305;
constexpr int kClientHeight = 5715;
constexpr int kStatusBarHeight = 255;

}  // namespace

// Qt sends the release to the widget that got the press, even when the pointer has since left it.
// The rect() test therefore lets the user cancel a click by dragging off the picture before
// letting go.
void PictureBox::mouseReleaseEvent(QMouseEvent* e) {
    QLabel::mouseReleaseEvent(e);
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
}

// status_ gets a reference to this window while every control pointer is still null, because
// BuildControls runs only in the body. Its constructor may store the reference but must not use
// the controls.
frmMain::frmMain(FirewallLink& link, QWidget* parent)
    : QWidget(parent), link_(link), status_(*this, link) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Orvanta Firewall"));
    // A fixed-size frame suits the contents: the controls are placed by absolute coordinates and
    // no layout would move them if the window grew.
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
    // Set before BuildControls, because the text fitting there measures captions that have to be
    // in the final face.
    face.setPointSizeF(8.0);
    setFont(face);

    for (int i = 1; i <= 10; ++i) ilTray.push_back(ArtIcon(QStringLiteral("tray%1").arg(i)));

    // Must come before the helpers below: RuleMenu and the box table copy the pointers as they are
    // at that moment, so made earlier they would hold nulls.
    BuildControls();
    BuildMenus();

    // The three hooks get their defaults here, in the constructor, so a caller can replace them as
    // soon as the window exists.
    ActiveXNotice = [this] {
        QMessageBox::information(
            this, QStringLiteral("Orvanta Firewall"),
            QStringLiteral("Tato volba je funkčí, pouze v případě,\r\nže v programu Internet "
                           "Explorer omezíte ActiveX."));
    };
    // "No" is the default button, so pressing Enter without reading leaves the program running.
    // Only an explicit "Yes" returns true.
    ConfirmExit = [this](const QString& text) {
        return QMessageBox::question(this, QStringLiteral("Orvanta Firewall"), text,
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    // popup() returns at once, unlike exec(), so the code after OpenMenu runs while the menu is
    // still open. The chosen action arrives later through its triggered signal.
    PopupMenu = [](QMenu* menu) { menu->popup(QCursor::pos()); };

    list_ = std::make_unique<ConnectionList>(lvFirewall,
                                             RuleMenu{mnuFirewall, mnuFirewallTrust, mnuFirewallAsk,
                                                      mnuFirewallBlock, mnuFirewallTerminate},
                                             link_);
    // The list opens its menu through OpenMenu too, so replacing PopupMenu also covers the rule
    // menu.
    list_->openMenu = [this](QMenu* menu) { OpenMenu(menu); };
    list_->notSent = [this] { status_.ShowRefusal(ServiceStatus::NoServiceText()); };
    // Asked anew at each call, so a change in the user's rights reported after start-up takes
    // effect without rebuilding the list.
    list_->mayChange = [this] { return status_.Administrator(); };
    connect(lvFirewall, &ProgramList::MouseDown, this,
            [this](Qt::MouseButton button) { list_->MouseDown(button); });
    // The four rule actions pass on only a rule code and no row; which program is meant has to be
    // known to list_ itself.
    connect(mnuFirewallTrust, &QAction::triggered, this,
            [this] { list_->ApplyRule(ov::rules::kTrust); });
    connect(mnuFirewallAsk, &QAction::triggered, this,
            [this] { list_->ApplyRule(ov::rules::kAsk); });
    connect(mnuFirewallBlock, &QAction::triggered, this,
            [this] { list_->ApplyRule(ov::rules::kBlock); });
    connect(mnuFirewallTerminate, &QAction::triggered, this,
            [this] { list_->ApplyRule(ov::rules::kTerminate); });

    boxes_ = std::make_unique<RememberedBoxes>(std::vector<RememberedBoxes::Box>{
        {Check1, "check1", "1"}, {Check4, "check4", "0"}, {Check5, "check5", "0"}});
    // Only switching Check4 on brings up the notice. Switching it off, or changing Check1 or
    // Check5, shows nothing, and an empty hook is skipped.
    boxes_->changed = [this](QCheckBox* box) {
        if (box == Check4 && box->checkState() == Qt::Checked && ActiveXNotice) ActiveXNotice();
    };
    // clicked is emitted for the user's clicks but not for setChecked, so a state set from code
    // does not come back here as if the user had chosen it.
    for (QCheckBox* box : {Check1, Check4, Check5})
        connect(box, &QCheckBox::clicked, this, [this, box] { boxes_->Clicked(box); });

    // The tray component, made from the window's stored settings.
    SysTray = new cSysTray(this);
    SysTray->setObjectName(QStringLiteral("SysTray"));
}

// Members are destroyed in reverse order of declaration: list_, boxes_, then status_. Only
// afterwards does the QWidget base delete the child controls, so the helpers' pointers to them are
// still valid in the helpers' destructors.
frmMain::~frmMain() = default;

void frmMain::BuildControls() {
    // Names a control and places it by twips relative to its own parent; for a control in a group
    // box, left and top count from that box. The scale is always taken from this window.
    auto place = [this](QWidget* w, const char* name, int l, int t, int wd, int h) {
        w->setObjectName(QLatin1String(name));
        w->setGeometry(TwipsRect(l, t, wd, h, this));
    };

    // Made before the picture buttons it surrounds. Later siblings are stacked on top, so if it
    // came after them it would cover them and take their clicks.
    Shape1 = new QFrame(this);
    place(Shape1, "Shape1", 120, 75, 4860, 495);
    Shape1->setFrameShape(QFrame::Box);
    Shape1->setFrameShadow(QFrame::Plain);
    Shape1->setLineWidth(1);

    // box is the address of the member pointer, so the loop below can store each new button in its
    // member. A null tip means no tooltip.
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
        // The picture is requested at the size of the box, so place() has to come first; the logo
        // labels below depend on the same order.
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
    // Lets Qt measure one row and use its height for all, which holds only while every row is
    // equally high. A row with a taller icon or wrapped text would break that.
    lvFirewall->setUniformRowHeights(true);
    lvFirewall->setSelectionMode(QAbstractItemView::SingleSelection);
    lvFirewall->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvFirewall->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvFirewall->setIconSize(QSize(16, 16));
    // Keeps the last column at its set width. The four columns add up to 2440 + 1440 + 8440 + 4320
    // = 16640 twips in a list 6375 wide, so the user scrolls sideways.
    lvFirewall->header()->setStretchLastSection(false);
    lvFirewall->setColumnWidth(0, TwipsToPixels(2440, this));
    lvFirewall->setColumnWidth(1, TwipsToPixels(1440, this));
    lvFirewall->setColumnWidth(2, TwipsToPixels(8440, this));
    lvFirewall->setColumnWidth(3, TwipsToPixels(4320, this));

    Frame1 = new QGroupBox(QStringLiteral("Telefonické připojení "), this);
    place(Frame1, "Frame1", 6960, 1200, 3135, 1215);
    Label2 = new QLabel(QStringLiteral("Aktivní připojení:"), Frame1);
    place(Label2, "Label2", 120, 240, 1215, 255);
    lblActiveConn = new QLabel(QStringLiteral("<nedostupné>"), Frame1);
    // Plain text makes sure the angle brackets are shown and that no connection name set later is
    // read as markup.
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
    // A check box has less room for its caption than its full width: the indicator, the gap beside
    // it and 4 more pixels are passed along as taken.
    for (QCheckBox* box : {Check1, Check4, Check5}) {
        FitText(box, box->text(),
                style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                    style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box) + 4);
    }

    const QString infoTip = QStringLiteral(
        "Zde se budou zobrazovat informace o dostupných aktualizacích a nových modulech Plug-In ");
    Frame3 = new QGroupBox(QStringLiteral("InfoFrame"), this);
    place(Frame3, "Frame3", 240, 3495, 9735, 1575);
    Frame3->setToolTip(infoTip);
    www = new QTextBrowser(Frame3);
    place(www, "www", 120, 240, 9495, 1215);
    www->setToolTip(infoTip);
    // The browser does not follow links itself; a click only emits anchorClicked, and what happens
    // then is up to whoever connects to it.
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

    // Draws a line as a frameless widget filled with its background colour. It is 15 twips high,
    // one pixel at 96 dpi. Without setAutoFillBackground a child widget would not paint that
    // colour.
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
    // The client area ends at 5715 and the highest of these labels starts at 6480, so none is seen
    // in the window, yet RefreshList writes to all three and they must exist.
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
    // This is a plain QWidget, not a QMainWindow, so nothing docks the bar; its top is worked out
    // as 5715 - 255 = 5460.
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
    // Hidden until there is something to tell. Meanwhile StatusPanel2 has the spare width to
    // itself; once the notice shows, the stretch factors 1 and 2 below share it out.
    StatusNotice->setVisible(false);
    StatusBar1->addWidget(StatusPanel1);
    StatusBar1->addWidget(StatusPanel2, 1);
    StatusBar1->addWidget(StatusNotice, 2);

    // BuildMenus has not run yet, so the menu pointers are still null here. The lambdas capture
    // this and read the pointer at the click, when it is set; capturing the pointer's value now
    // would keep the null.
    connect(Image3, &PictureBox::clicked, this, [this] { OpenMenu(mnuSecurity); });
    connect(Image4, &PictureBox::clicked, this, [this] { OpenMenu(mnuLog); });
    connect(Image5, &PictureBox::clicked, this, [this] { OpenMenu(mnuHelp); });
    connect(Image6, &PictureBox::clicked, this, [this] { OpenMenu(mnuEnd); });
}

void frmMain::BuildMenus() {
    // The menus are children of the window, which deletes them; the actions made by item() belong
    // to their menu in the same way.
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

    mnuSecurity = menu("mnuSecurity", QStringLiteral("Úroveň zabezpečení"));
    mnuSecurityBlock = item(mnuSecurity, "mnuSecurityBlock", QStringLiteral("Blokovat vše"));
    mnuSecurityNormal =
        item(mnuSecurity, "mnuSecurityNormal", QStringLiteral("Střední (doporučeno)"));
    mnuSecurityAllow = item(mnuSecurity, "mnuSecurityAllow", QStringLiteral("Povolit vše"));
    // The three levels are not in a QActionGroup, so Qt does not keep the marks exclusive: a click
    // flips the chosen action's mark and leaves the other two as they were.
    for (QAction* a : {mnuSecurityBlock, mnuSecurityNormal, mnuSecurityAllow})
        a->setCheckable(true);
    // The starting mark agrees with the text StatusPanel2 starts with, before any level has been
    // reported.
    mnuSecurityNormal->setChecked(true);
    mnuSecurity->addSeparator();
    mnuapps = item(mnuSecurity, "mnuapps", QStringLiteral("Nastavení pro aplikace"));
    mnuUnasked = item(mnuSecurity, "mnuUnasked",
                      QStringLiteral("Bez spuštěných oken odmítat neznámé aplikace"));
    mnuUnasked->setCheckable(true);
    mnuUnasked->setVisible(false);  // shown to administrators
    // triggered comes from the user's choice and not from setChecked, so showing a reported
    // setting sends no new request. checked is the state after the click, that is, the wanted one.
    connect(mnuUnasked, &QAction::triggered, this,
            [this](bool checked) { status_.RequestRefuseUnasked(checked); });
    // A level chosen here is only requested through status_; SetSecurityLevel is the separate way
    // in for showing a level.
    connect(mnuSecurityBlock, &QAction::triggered, this,
            [this] { status_.RequestLevel(ov::SecurityLevel::BlockAll); });
    connect(mnuSecurityNormal, &QAction::triggered, this,
            [this] { status_.RequestLevel(ov::SecurityLevel::Normal); });
    connect(mnuSecurityAllow, &QAction::triggered, this,
            [this] { status_.RequestLevel(ov::SecurityLevel::AllowAll); });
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
    // Takes the same path as closing the window: hide() leads to hideEvent, which informs the
    // link.
    connect(mnuHide, &QAction::triggered, this, &QWidget::hide);
    // The question's text is fetched at the moment of the choice. Answering no does nothing, while
    // an empty ConfirmExit hook means leaving without a question.
    connect(mnuExitAction, &QAction::triggered, this, [this] {
        if (!ConfirmExit || ConfirmExit(status_.ExitQuestion())) mnuExit_Click();
    });

    // Has no title because it hangs under no button; it is opened through OpenTrayMenu.
    MnuPopuptray = menu("MnuPopuptray", QString());
    showmain = item(MnuPopuptray, "showmain", QStringLiteral("Zobrazit hlavní okno"));
    nmublock =
        item(MnuPopuptray, "nmublock", QStringLiteral("Otevřít okno IE a blokovat v něm POP-UP"));
    nmublock->setEnabled(false);  // it has nothing to do
    connect(showmain, &QAction::triggered, this, &frmMain::ShowMain);
}

// show() does nothing for a window that is already visible but covered by others, so raise() and
// activateWindow() are needed to bring it to the front and ask for the focus.
void frmMain::ShowMain() {
    show();
    raise();
    activateWindow();
}

// The one place where menus are opened. With an empty PopupMenu hook no menu appears, and the
// caller is not told.
void frmMain::OpenMenu(QMenu* menu) {
    if (PopupMenu) PopupMenu(menu);
}

// Kept apart from the constructor, which only creates the component, so the window can exist
// without an icon until this is called.
void frmMain::ShowTray() {
    cSysTray::Properties tray;
    tray.InTray = true;
    tray.TrayIcon = QVariant::fromValue(status_.StartFace());
    tray.TrayTip = QStringLiteral("Orvanta Firewall");
    SysTray->Load(tray);
}

// Replaces the displayed state with the given one: the counters are written as totals, not added
// to what the labels show.
void frmMain::RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters) {
    list_->Refresh(items);
    lblIncoming->setText(QString::number(counters.IncomingCount));
    lblOutgoing->setText(QString::number(counters.OutgoingCount));
    lblBlocked->setText(QString::number(counters.BlockedCount));
}

// Qt also sends show and hide events when the window system restores or minimises the window, so a
// minimised window is reported to the link as not visible.
void frmMain::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    link_.SetMainWindowVisible(true);
}

void frmMain::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    link_.SetMainWindowVisible(false);
}

// The event is ignored so that Qt does not carry on with the close; the hide() that follows then
// reports the window as hidden through hideEvent.
void frmMain::closeEvent(QCloseEvent* e) {
    // Closing only hides: the program runs on in the tray.
    e->ignore();
    hide();
}

// Asks nothing: the confirmation is in the menu handler, so a direct call ends the program at
// once. ExitChosen has no default, and until it is set this does nothing.
void frmMain::mnuExit_Click() {
    if (ExitChosen) ExitChosen();
}
