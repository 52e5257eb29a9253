// The build's choices in the document window: the widgets, the size choices
// each image kind offers, the estimate beside the size, and the settings they
// hold. The rarer choices fold away under "More choices"; the whole group
// scrolls, so that it never pushes the rest of the window over itself.
#include "app/DocumentWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/AppSettings.h"
#include "app/Document.h"

namespace hfs {
namespace {

// The problem colour of a note beside a choice (the failure band's red).
const QColor kProblemColor(0xc6, 0x28, 0x28);

// A scroll area that asks for all of its contents' height: the choices take
// the room they need when there is some, and scroll only when there is not.
class ChoicesArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // Adds the scroll bar's width to what the contents ask for, shown or not, so that a bar
    // appearing later covers no field. With no widget set yet, the base class answers.
    QSize sizeHint() const override {
        if (widget() == nullptr) return QScrollArea::sizeHint();
        const int frame = 2 * frameWidth();
        QSize wanted = widget()->sizeHint() + QSize(frame, frame);
        wanted.rwidth() += verticalScrollBar()->sizeHint().width();
        return wanted;
    }
    // As wide as the choices need (they never scroll sideways), and a few rows high.
    QSize minimumSizeHint() const override {
        // The height is the contents' own or six text lines, whichever is less. With a line
        // spacing of 16 and contents 300 high, that gives 96 plus the frame; contents only 60 high
        // ask for 60. The width is never cut, because the horizontal bar is switched off and
        // anything beyond the edge could not be reached.
        if (widget() == nullptr) return QScrollArea::minimumSizeHint();
        const int frame = 2 * frameWidth();
        return QSize(widget()->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width() + frame,
                     std::min(widget()->sizeHint().height(), fontMetrics().lineSpacing() * 6) + frame);
    }

protected:
    // A field shown or hidden, a note grown: the area asks its layout for the new height.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // QScrollArea::setWidget installs the area as an event filter on its widget, which is how
        // these events arrive here. The base class still has to see them, since it resizes the
        // widget itself.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
};

// The default branch takes the floppy sizes, whose label is built from the byte count, so a new
// choice that is not a floppy needs its own case here.
QString sizeChoiceLabel(SizeChoice choice) {
    switch (choice) {
    case SizeChoice::Fit: return appText("APP_SIZE_FIT");
    case SizeChoice::FitPlusFree: return appText("APP_SIZE_FIT_FREE");
    case SizeChoice::Custom: return appText("APP_SIZE_CUSTOM");
    default: return appText("APP_SIZE_FLOPPY %@", appByteCountText(floppyBytes(choice)).toStdString());
    }
}

struct KindItem {
    const char* key;
    HFSBuildOptions::ImageKind kind;
};
// The order here is the order in the box. The first entry is also the fallback: setSettings()
// selects index 0 when it finds no item for a kind.
const KindItem kKindItems[] = {{"APP_KIND_VOLUME", HFSBuildOptions::ImageKind::BareVolume},
                               {"APP_KIND_DISK", HFSBuildOptions::ImageKind::PartitionedDisk},
                               {"APP_KIND_DISKCOPY", HFSBuildOptions::ImageKind::DiskCopy}};

// With drops refused, a file dragged over the field goes on to a parent widget that accepts drops,
// instead of landing in the field as text.
QLineEdit* makeField(QWidget* parent, const QString& placeholder, const QString& tip) {
    auto* field = new QLineEdit(parent);
    field->setAcceptDrops(false);
    field->setPlaceholderText(placeholder);
    field->setToolTip(tip);
    return field;
}

QCheckBox* makeFlag(QWidget* parent, const char* key, const char* tipKey = nullptr) {
    auto* box = new QCheckBox(appText(key), parent);
    if (tipKey != nullptr) box->setToolTip(appText(tipKey));
    return box;
}

}  // namespace

// Builds the group from top to bottom and returns the scroll area that holds it. The size box is
// left empty here: updateChoiceFields() or setSettings() fills it, since its items depend on the
// image kind. The signals are connected last, once every widget they name exists, including those
// from makeMoreChoices().
QWidget* DocumentWindow::makeChoices() {
    choicesArea_ = new ChoicesArea(this);
    // The group follows the width of the area. Without this it would keep its own size, and the
    // fields would not grow with the window.
    choicesArea_->setWidgetResizable(true);
    choicesArea_->setFrameShape(QFrame::NoFrame);
    choicesArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // As tall as the choices when there is room; the log and the contents take what is left.
    choicesArea_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    choicesBox_ = new QGroupBox(appText("APP_CHOICES"), choicesArea_);
    auto* column = new QVBoxLayout(choicesBox_);
    auto* form = new QFormLayout;
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    volumeNameEdit_ = new QLineEdit(choicesBox_);
    volumeNameEdit_->setAcceptDrops(false);
    volumeNameEdit_->setMaxLength(27);  // an HFS volume name holds at most 27 bytes
    QString sourceName = QFileInfo(QString::fromStdString(document_->sourceURL().string())).fileName();
    // Only a hint of the source's file name, cut to the field's length. While the field is empty,
    // settings() gives an empty volume name, not this text.
    volumeNameEdit_->setPlaceholderText(sourceName.left(27));
    auto* nameLabel = new QLabel(appText("APP_VOLUME_NAME"), choicesBox_);
    nameLabel->setBuddy(volumeNameEdit_);
    form->addRow(nameLabel, volumeNameEdit_);
    sourceVolumeBox_ = new QComboBox(choicesBox_);
    sourceVolumeLabel_ = new QLabel(appText("APP_SOURCE_VOLUME"), choicesBox_);
    // Every letter of it has an Alt key already: Tab reaches the box.
    sourceVolumeLabel_->setBuddy(sourceVolumeBox_);
    form->addRow(sourceVolumeLabel_, sourceVolumeBox_);
    // The row starts hidden, and settings() reads the box only when it holds more than one volume.
    sourceVolumeBox_->setVisible(false);
    sourceVolumeLabel_->setVisible(false);

    auto* sizeRow = new QHBoxLayout;
    sizeBox_ = new QComboBox(choicesBox_);
    freeSpaceEdit_ = makeField(choicesBox_, appText("APP_FREE_PLACEHOLDER"), appText("APP_FREE_TIP"));
    customSizeEdit_ = makeField(choicesBox_, appText("APP_CUSTOM_PLACEHOLDER"), appText("APP_CUSTOM_TIP"));
    sizeRow->addWidget(sizeBox_, 1);
    sizeRow->addWidget(freeSpaceEdit_);
    sizeRow->addWidget(customSizeEdit_);
    auto* sizeLabel = new QLabel(appText("APP_SIZE"), choicesBox_);
    sizeLabel->setBuddy(sizeBox_);
    form->addRow(sizeLabel, sizeRow);
    // Said where the choice is: the estimate, or why the size cannot build.
    sizeNoteLabel_ = new QLabel(choicesBox_);
    sizeNoteLabel_->setWordWrap(true);
    form->addRow(QString(), sizeNoteLabel_);

    auto* kindRow = new QHBoxLayout;
    kindBox_ = new QComboBox(choicesBox_);
    // Each item carries its enum value as data. settings() and updateChoiceFields() read that
    // value, not the index, so the items can be reordered freely.
    for (const KindItem& item : kKindItems) kindBox_->addItem(appText(item.key), static_cast<int>(item.kind));
    driverTemplateEdit_ = makeField(choicesBox_, appText("APP_DRIVER_PLACEHOLDER"), appText("APP_DRIVER_TIP"));
    driverTemplateButton_ = new QPushButton(appText("APP_CHOOSE_TEMPLATE"), choicesBox_);
    connect(driverTemplateButton_, &QPushButton::clicked, this, &DocumentWindow::chooseDriverTemplate);
    kindRow->addWidget(kindBox_, 1);
    kindRow->addWidget(driverTemplateEdit_, 1);
    kindRow->addWidget(driverTemplateButton_);
    auto* kindLabel = new QLabel(appText("APP_KIND"), choicesBox_);
    kindLabel->setBuddy(kindBox_);
    form->addRow(kindLabel, kindRow);
    column->addLayout(form);

    moreButton_ = new QToolButton(choicesBox_);
    moreButton_->setText(appText("APP_MORE_CHOICES"));
    moreButton_->setCheckable(true);
    moreButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    moreButton_->setArrowType(Qt::RightArrow);
    moreButton_->setAutoRaise(true);
    column->addWidget(moreButton_);
    morePanel_ = makeMoreChoices(choicesBox_);
    // Matches the button's unchecked start. The toggled signal comes only on a change, so the
    // panel and the arrow have to begin in the closed state by themselves.
    morePanel_->setVisible(false);
    column->addWidget(morePanel_);
    // Anything that checks the button, a click or a call, comes through here, so the arrow, the
    // panel and the remembered setting stay in step. The scroll waits for the event loop, because
    // a panel shown just now has not been laid out and its position is not yet known.
    connect(moreButton_, &QToolButton::toggled, this, [this](bool open) {
        moreButton_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        morePanel_->setVisible(open);
        choicesArea_->updateGeometry();
        AppSettings::setMoreChoicesShown(open);
        // Opened in a short window, the choices scroll to what was opened.
        if (open) QTimer::singleShot(0, this, [this] { choicesArea_->ensureWidgetVisible(morePanel_, 0, 0); });
    });
    // Takes up spare height at the bottom, so that the rows stay together at the top when the area
    // is taller than they are.
    column->addStretch(1);

    // The area takes ownership of the group here. The layout is already complete, so its size
    // hints are right from the start.
    choicesArea_->setWidget(choicesBox_);
    recountTimer_ = new QTimer(this);
    // Starting a running timer begins its wait again. Keys at 0, 150 and 300 ms give one count, at
    // 700 ms. The settings are read when the timer fires, so the count uses the last text and not
    // the one that started the wait.
    recountTimer_->setSingleShot(true);
    recountTimer_->setInterval(400);  // a pattern being typed is counted once it rests
    connect(recountTimer_, &QTimer::timeout, this, [this] { document_->recountSource(settings()); });
    connectChoices();
    return choicesArea_;
}

// Makes the folded part and only builds it: the caller places and hides the panel, and
// connectChoices() wires its widgets. The members set here must exist before settings() or
// setSettings() is called, as both use them without a check.
QWidget* DocumentWindow::makeMoreChoices(QWidget* parent) {
    auto* panel = new QWidget(parent);
    auto* form = new QFormLayout(panel);
    form->setContentsMargins(0, 0, 0, 0);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    encodingBox_ = new QComboBox(panel);
    for (const NameEncodingChoice& choice : nameEncodingChoices()) {
        // The shown text is translated, while the data holds the encoding's own name. That name is
        // what settings() returns and what setSettings() looks up.
        encodingBox_->addItem(appText(choice.key), QString::fromLatin1(choice.value));
    }
    auto* encodingLabel = new QLabel(appText("APP_ENCODING"), panel);
    encodingLabel->setBuddy(encodingBox_);
    form->addRow(encodingLabel, encodingBox_);

    excludesEdit_ = new QPlainTextEdit(panel);
    excludesEdit_->setAcceptDrops(false);
    excludesEdit_->setPlaceholderText(appText("APP_EXCLUDES_PLACEHOLDER"));
    // Tab moves to the next choice instead of typing a tab into a pattern, so the keyboard can
    // leave the field.
    excludesEdit_->setTabChangesFocus(true);
    // Three lines and 12 pixels more: with a line spacing of 16, the field is 60 high. Further
    // patterns scroll inside it.
    excludesEdit_->setFixedHeight(excludesEdit_->fontMetrics().lineSpacing() * 3 + 12);
    auto* leaveOutLabel = new QLabel(appText("APP_LEAVE_OUT"), panel);
    leaveOutLabel->setBuddy(excludesEdit_);
    form->addRow(leaveOutLabel, excludesEdit_);

    // Two columns of three: each box keeps its whole text at the window's smallest width.
    auto* flags = new QGridLayout;
    decodeBox_ = makeFlag(panel, "APP_DECODE", "APP_DECODE_TIP");
    convertTextBox_ = makeFlag(panel, "APP_CONVERT_TEXT", "APP_CONVERT_TEXT_TIP");
    sniffTextBox_ = makeFlag(panel, "APP_SNIFF_TEXT", "APP_SNIFF_TEXT_TIP");
    includeAllBox_ = makeFlag(panel, "APP_KEEP_LITTER");
    followLinksBox_ = makeFlag(panel, "APP_FOLLOW_LINKS");
    skipUnreadableBox_ = makeFlag(panel, "APP_SKIP_UNREADABLE", "APP_SKIP_UNREADABLE_TIP");
    // Listed row by row: index i goes to row i / 2, column i % 2. followLinksBox_ at index 3 lands
    // in row 1, column 1. The three decoding and text boxes so stand on the left, the three about
    // which files to take on the right.
    QCheckBox* const order[] = {decodeBox_, includeAllBox_, convertTextBox_,
                                followLinksBox_, sniffTextBox_, skipUnreadableBox_};
    for (int i = 0; i < 6; ++i) flags->addWidget(order[i], i / 2, i % 2);
    // Column 2 holds no box. It takes the spare width, which keeps the two real columns close
    // together.
    flags->setColumnStretch(2, 1);
    form->addRow(appText("APP_FILES"), flags);

    auto* rememberedRow = new QHBoxLayout;
    rememberedLabel_ = new QLabel(appText("APP_REMEMBERED"), panel);
    rememberedLabel_->setWordWrap(true);
    useForNewButton_ = new QPushButton(appText("APP_USE_FOR_NEW_WINDOWS"), panel);
    connect(useForNewButton_, &QPushButton::clicked, this, &DocumentWindow::useChoicesForNewWindows);
    rememberedRow->addWidget(rememberedLabel_, 1);
    rememberedRow->addWidget(useForNewButton_);
    form->addRow(rememberedRow);
    return panel;
}

// Sends each change of a choice to choicesChanged(). A new choice needs its line here as well as
// in settings() and setSettings(); without it the size note, the verdict and the count would not
// follow it.
void DocumentWindow::connectChoices() {
    // Return in a field builds, as the default button of a dialog would.
    for (QLineEdit* field : {volumeNameEdit_, freeSpaceEdit_, customSizeEdit_, driverTemplateEdit_}) {
        connect(field, &QLineEdit::returnPressed, this, &DocumentWindow::build);
        connect(field, &QLineEdit::textChanged, this, &DocumentWindow::choicesChanged);
    }
    for (QComboBox* box : {sizeBox_, kindBox_, encodingBox_, sourceVolumeBox_}) {
        connect(box, &QComboBox::currentIndexChanged, this, &DocumentWindow::choicesChanged);
    }
    for (QCheckBox* box : {decodeBox_, convertTextBox_, sniffTextBox_, includeAllBox_, followLinksBox_,
                           skipUnreadableBox_}) {
        connect(box, &QCheckBox::toggled, this, &DocumentWindow::choicesChanged);
    }
    connect(excludesEdit_, &QPlainTextEdit::textChanged, this, &DocumentWindow::choicesChanged);
}

void DocumentWindow::choicesChanged() {
    // Set while code fills the widgets, whose signals would otherwise run this on half-filled
    // choices.
    if (fillingChoices_) return;
    // Must come first: it may refill the size box and pick another size, and the calls below read
    // the size through settings().
    updateChoiceFields();
    showSizeNote();
    renderVerdict();  // the band says whether it still speaks of these choices
    // Walking the source again is put off by the timer, and asked for only when the choices differ
    // from those of the last count in a way that matters to it.
    if (changeTheCount(settings(), document_->lastCountSettings())) recountTimer_->start();
}

// Clearing and refilling the box changes its current index several times, so the guard is raised
// for the whole refill. The old value is put back rather than false, because setSettings() calls
// this with the guard already up and still has fields to fill.
void DocumentWindow::fillSizeChoices(HFSBuildOptions::ImageKind kind, SizeChoice wanted) {
    bool wasFilling = fillingChoices_;
    fillingChoices_ = true;
    sizeBox_->clear();
    for (SizeChoice choice : sizeChoicesForKind(kind)) sizeBox_->addItem(sizeChoiceLabel(choice), static_cast<int>(choice));
    // The wanted size is first turned into one that this kind offers. If the box has no such item,
    // findData() gives -1 and the first item is taken.
    sizeBox_->setCurrentIndex(std::max(0, sizeBox_->findData(static_cast<int>(sizeChoiceForKind(wanted, kind)))));
    fillingChoices_ = wasFilling;
}

// Brings the size box and the extra fields in line with the chosen kind. It is called for each
// change, so it refills the box only when it has to.
void DocumentWindow::updateChoiceFields() {
    auto kind = static_cast<HFSBuildOptions::ImageKind>(kindBox_->currentData().toInt());
    auto size = static_cast<SizeChoice>(sizeBox_->currentData().toInt());
    // A DiskCopy 4.2 image is one of four floppies; the other kinds offer the rest.
    if (sizeChoiceForKind(size, kind) != size || sizeBox_->count() != int(sizeChoicesForKind(kind).size())) {
        // Two cases lead here. Either the kind does not offer the current size, or the item count
        // differs: after a switch away from DiskCopy a floppy size may still be valid, yet the box
        // would list only the floppies. A box still empty has a count of 0 and is filled this way
        // too. The size is read again, as the refill may have replaced it.
        fillSizeChoices(kind, size);
        size = static_cast<SizeChoice>(sizeBox_->currentData().toInt());
    }
    // Hiding a field keeps its text, so a size typed earlier is there again when the user comes
    // back to that choice. settings() passes the text on even while the field is hidden.
    freeSpaceEdit_->setVisible(size == SizeChoice::FitPlusFree);
    customSizeEdit_->setVisible(size == SizeChoice::Custom);
    bool partitioned = kind == HFSBuildOptions::ImageKind::PartitionedDisk;
    driverTemplateEdit_->setVisible(partitioned);
    driverTemplateButton_->setVisible(partitioned);
}

// The note is worked out from the choices and the last known summary of the source, so it has to
// be called again when either changes.
void DocumentWindow::showSizeNote() {
    SizeNote note = sizeNoteFor(settings(), document_->sourceSummary());
    sizeNoteLabel_->setText(note.text);
    QPalette palette = sizeNoteLabel_->palette();
    // The window's own palette supplies the quiet colour, hence this->: the local variable of the
    // same name is the label's, which may still hold the red of an earlier problem.
    palette.setColor(QPalette::WindowText, note.problem ? kProblemColor : this->palette().color(QPalette::PlaceholderText));
    sizeNoteLabel_->setPalette(palette);
    sizeNoteLabel_->setProperty("problem", note.problem);
}

// Reads all choices from the widgets, which are the only place they are kept. Text is trimmed but
// not checked here, so a size that makes no sense is returned as typed.
BuildSettings DocumentWindow::settings() const {
    BuildSettings settings;
    settings.volumeName = volumeNameEdit_->text().trimmed().toStdString();
    // With one volume or none there is nothing to choose, and sourcePartition keeps its default.
    if (sourceVolumeBox_->count() > 1) settings.sourcePartition = sourceVolumeBox_->currentData().toString().toStdString();
    settings.size = static_cast<SizeChoice>(sizeBox_->currentData().toInt());
    settings.freeSpace = freeSpaceEdit_->text().trimmed().toStdString();
    settings.customSize = customSizeEdit_->text().trimmed().toStdString();
    settings.imageKind = static_cast<HFSBuildOptions::ImageKind>(kindBox_->currentData().toInt());
    settings.driverTemplate = driverTemplateEdit_->text().trimmed().toStdString();
    // One pattern a line, blank lines dropped: the lines "  *.o ", "" and "tmp" give the two
    // patterns "*.o" and "tmp".
    for (const QString& line : excludesEdit_->toPlainText().split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) settings.excludePatterns.push_back(line.trimmed().toStdString());
    }
    settings.nameEncoding = encodingBox_->currentData().toString().toStdString();
    settings.includeAll = includeAllBox_->isChecked();
    settings.followLinks = followLinksBox_->isChecked();
    settings.skipUnreadable = skipUnreadableBox_->isChecked();
    settings.decodeMacFiles = decodeBox_->isChecked();
    settings.convertText = convertTextBox_->isChecked();
    settings.sniffText = sniffTextBox_->isChecked();
    return settings;
}

// The reverse of settings(). The guard stays up until all fields are set, or each of them would
// start an update with the others still at their old values.
void DocumentWindow::setSettings(const BuildSettings& settings) {
    fillingChoices_ = true;
    volumeNameEdit_->setText(QString::fromStdString(settings.volumeName));
    // A kind or an encoding that its box does not list, as a stored setting may hold, selects the
    // first item instead of leaving the box with none.
    kindBox_->setCurrentIndex(std::max(0, kindBox_->findData(static_cast<int>(settings.imageKind))));
    fillSizeChoices(settings.imageKind, settings.size);
    freeSpaceEdit_->setText(QString::fromStdString(settings.freeSpace));
    customSizeEdit_->setText(QString::fromStdString(settings.customSize));
    driverTemplateEdit_->setText(QString::fromStdString(settings.driverTemplate.string()));
    QStringList patterns;
    for (const std::string& pattern : settings.excludePatterns) patterns << QString::fromStdString(pattern);
    excludesEdit_->setPlainText(patterns.join(QLatin1Char('\n')));
    encodingBox_->setCurrentIndex(std::max(0, encodingBox_->findData(QString::fromStdString(settings.nameEncoding))));
    includeAllBox_->setChecked(settings.includeAll);
    followLinksBox_->setChecked(settings.followLinks);
    skipUnreadableBox_->setChecked(settings.skipUnreadable);
    decodeBox_->setChecked(settings.decodeMacFiles);
    convertTextBox_->setChecked(settings.convertText);
    sniffTextBox_->setChecked(settings.sniffText);
    fillingChoices_ = false;
    // One update for all the fields, in place of one for each. It must follow the lowering of the
    // guard, or it would return at once.
    choicesChanged();
}

// A cancelled dialog gives an empty name and leaves the field alone. A chosen file goes in through
// setText(), whose textChanged signal runs choicesChanged() as typing would.
void DocumentWindow::chooseDriverTemplate() {
    QString file = QFileDialog::getOpenFileName(this, appText("APP_CHOOSE_TEMPLATE_TITLE"), QDir::homePath(),
                                                appText("APP_TEMPLATE_FILTER"));
    if (!file.isEmpty()) driverTemplateEdit_->setText(file);
}

void DocumentWindow::useChoicesForNewWindows() {
    // A copy is cleared and stored; the widgets of this window keep their name and volume.
    BuildSettings chosen = settings();
    chosen.volumeName.clear();  // a name belongs to its source
    chosen.sourcePartition.clear();  // and so does its volume
    // When a sink is set it gets the choices in place of AppSettings, and nothing is stored here.
    if (defaultsSink_) {
        defaultsSink_(chosen);
    } else {
        AppSettings::setBuildSettings(chosen);
    }
    rememberedLabel_->setText(appText("APP_USED_FOR_NEW_WINDOWS"));
}

}  // namespace hfs
