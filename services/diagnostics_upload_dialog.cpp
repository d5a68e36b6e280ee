/*
 * Lets the operator review a collected report, consent, send it and receive a support code. The
 * free functions build the JSON, post it and turn failures into sentences for the operator; the
 * dialog calls them through a replaceable upload function. Its handlers change a few state
 * members, and sync() then derives the widgets' texts, visibility and enabled state from them.
 * send() runs as a coroutine that can outlast the dialog, so it checks a lifetime watch after the
 * upload before touching any member.
 */
#include "services/diagnostics_upload_dialog.h"

#include "services/dialog_wait.h"
#include "widgets/glyph_icon.h"
#include "widgets/station_style.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace telvor {

namespace {

// Applies to the whole encoded JSON, not only the report. Escaping counts too: each line break in
// the report takes two bytes in the body.
const std::size_t maxBodyBytes = 4194304;
// Counts UTF-16 units, so a character outside the basic plane, such as an emoji, uses two. The
// counter text in sync() spells out the same 5000 and must change with it.
const qsizetype maxNoteUnits = 5000;

// Trims first, so blanks around the note do not use up the limit. If the cut falls inside a pair,
// 5000 units become 4999.
QString cutNote(const QString& note) {
    QString trimmed = note.trimmed();
    if (trimmed.size() <= maxNoteUnits) return trimmed;
    trimmed.truncate(maxNoteUnits);
    // A pair cut in half would leave a lone surrogate, which is not text.
    if (trimmed.back().isHighSurrogate()) trimmed.chop(1);
    return trimmed;
}

}  // namespace

// The host macro must be a string literal, because QStringLiteral builds its data at compile time.
QUrl diagnosticsEndpoint() {
    return QUrl(QStringLiteral("https://") + QStringLiteral(TELVOR_SERVICE_HOST) +
                QStringLiteral("/diagnostics/api/v1/reports"));
}

// The consent field is fixed to true, so a caller must have obtained consent before building this
// body. The dialog does that by starting send() only while its consent state is set.
Json diagnosticsUploadBody(const std::string& note, const std::string& platform, const std::string& report,
                           const std::string& version) {
    Json body = Json::object();
    body["schema_version"] = 1;
    body["consent"] = true;
    body["submitted_from"] = "telvor_app";
    body["app"] = Json{{"version", version}, {"platform", platform}};
    body["note"] = cutNote(QString::fromStdString(note)).toStdString();
    body["diagnostics"] = Json{{"file_name", "diagnostics.txt"}, {"text", report}};
    return body;
}

// The order decides which message wins: the consent code comes before any status, and the known
// statuses come before other codes. A 503 gives the unavailable message even with an error code, a
// 400 without a code shows "HTTP 400", and a 400 with the code "bad_note" shows "bad_note".
std::string diagnosticsUploadError(int status, const std::optional<std::string>& error) {
    if (error == "explicit_consent_required") return "The server needs your consent to store it.";
    if (status == 413) return "The report is too large to upload.";
    if (status == 429) return "Too many reports were sent recently. Try again in a few minutes.";
    if (status >= 500) return "The diagnostics server is unavailable (HTTP " + std::to_string(status) + ").";
    if (!error) return "The server rejected the report (HTTP " + std::to_string(status) + ").";
    return "The server rejected the report (" + *error + ").";
}

// Returns the support code or raises. HTTP failures that carry no usable status are reworded as
// DiagnosticsUploadException; other exceptions pass on unchanged.
QCoro::Task<std::string> uploadDiagnostics(std::string note, std::string platform, std::string report,
                                           std::string version, HttpClientFactory clientFactory) {
    const std::string text = dumpJson(diagnosticsUploadBody(note, platform, report, version));
    // Checked before a client exists, so an oversized report causes no network traffic.
    if (text.size() > maxBodyBytes) throw DiagnosticsUploadException("The report is too large to upload.");

    HttpLimits limits;
    // 10 s to reach the intake; then 30 s for sending the report and the answer, so a slow uplink is not
    // cut off by the connection's limit.
    limits.connect = std::chrono::seconds(10);
    limits.headIncludesSending = true;
    limits.head = std::chrono::seconds(30);
    limits.body = std::chrono::seconds(15);
    // An answer larger than any intake answer counts as not JSON.
    limits.maxBodyBytes = 65536;
    if (!clientFactory) clientFactory = defaultHttpClientFactory();
    const std::unique_ptr<HttpClient> client = clientFactory(limits);

    // The failure is kept here instead of leaving the function at once, so that success and every
    // failure share the one close() call below.
    std::exception_ptr failure;
    std::string code;
    try {
        HttpClientRequest request;
        request.method = "POST";
        request.url = diagnosticsEndpoint();
        request.headers = {HttpHeader{"content-type", "application/json; charset=utf-8"}};
        request.body = QByteArray::fromStdString(text);
        request.freshConnection = true;
        int status = 0;
        // Starts as an empty object and is replaced only by a JSON object. An HTML error page or a
        // JSON array therefore leaves both field lookups without a value, and the status alone
        // decides the message.
        Json answer = Json::object();
        try {
            const HttpClientResponse response = co_await client->send(std::move(request));
            status = response.status;
            const std::optional<Json> decoded =
                parseJson(std::string_view(response.body.constData(), static_cast<std::size_t>(response.body.size())));
            if (decoded && decoded->is_object()) answer = *decoded;
        } catch (const HttpError& e) {
            // An answer that is too large still tells its status, and that is enough: a 413 with a
            // huge page is reported as a report too large to upload. Any other HTTP failure goes
            // on to the outer handler.
            if (!(e.kind() == HttpFailure::invalidReply && e.tooLarge() && e.statusCode() > 0)) throw;
            status = e.statusCode();
        }
        if (status < 200 || status > 299) {
            throw DiagnosticsUploadException(diagnosticsUploadError(status, jsonOptString(answer, "error")));
        }
        const std::optional<std::string> id = jsonOptString(answer, "report_id");
        // A 2xx status alone is not success: without a non-empty report_id there would be no code
        // for the operator to pass on.
        if (!id || id->empty()) throw DiagnosticsUploadException("The server did not return a support code.");
        code = *id;
    } catch (const DiagnosticsUploadException&) {
        // These messages are already meant for the operator, so they are kept as they are.
        failure = std::current_exception();
    } catch (const HttpError& e) {
        // What went wrong and what to do, never the name of an error type.
        std::string message = "Could not reach the diagnostics server. Check your connection.";
        if (e.kind() == HttpFailure::timeout) {
            message = "The diagnostics server did not respond. Check your connection.";
        } else if (e.kind() == HttpFailure::tls) {
            message =
                "Could not set up a secure connection to the diagnostics server. Check your connection and "
                "the computer's date and time.";
        }
        failure = std::make_exception_ptr(DiagnosticsUploadException(message));
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed before rethrowing, as nothing after the rethrow would run.
    client->close();
    if (failure) std::rethrow_exception(failure);
    co_return code;
}

// ---- dialog ----------------------------------------------------------------------------------------

DiagnosticsUploadDialog::DiagnosticsUploadDialog(CollectedDiagnostics diagnostics, DiagnosticsUpload upload,
                                                 DiagnosticsMessageBar messageBar, QWidget* parent)
    : QDialog(parent),
      diagnostics_(std::move(diagnostics)),
      upload_(std::move(upload)),
      messageBar_(std::move(messageBar)) {
    // An empty upload function selects the real one. The lambda is needed because
    // uploadDiagnostics takes a client factory as a fifth parameter, which is left at its default
    // here.
    if (!upload_) {
        upload_ = [](std::string note, std::string platform, std::string report, std::string version) {
            return uploadDiagnostics(std::move(note), std::move(platform), std::move(report), std::move(version));
        };
    }
    setObjectName(QStringLiteral("diagnostics-dialog"));
    setWindowTitle(QStringLiteral("Send diagnostics"));
    setModal(true);
    auto* outer = new QVBoxLayout(this);
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

    // Before sending.
    auto* scroll = scroll_ = new QScrollArea(pages_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* form = new QWidget(scroll);
    form->setMinimumWidth(520);
    auto* layout = new QVBoxLayout(form);
    // Shown whenever the report holds the hardware block (named after its platform) or the platform is Windows.
    const bool hardware = diagnostics_.report.find("\nWindows hardware\n") != std::string::npos ||
                          diagnostics_.report.find("\nHardware\n") != std::string::npos ||
                          diagnostics_.platform.rfind("Windows", 0) == 0;
    QString intro = QStringLiteral("The report holds your settings, recent errors and app logs. ");
    if (hardware) {
        intro += QStringLiteral(
            "It also includes CPU and graphics models and audio device types, without audio "
            "device names or IDs. ");
    }
    intro += QStringLiteral(
        "Stream keys, passwords and tokens are removed. No video, images or audio are sent. It is "
        "stored privately for the TELVOR operator.");
    layout->addWidget(plainLabel(intro, QStringLiteral("diagnostics-intro"), form));
    layout->addWidget(plainLabel(QStringLiteral("What went wrong?"), QStringLiteral("diagnostics-note-label"), form));
    note_ = new QPlainTextEdit(form);
    note_->setObjectName(QStringLiteral("diagnostics-note"));
    note_->setPlaceholderText(QStringLiteral("Describe what you were doing and what you expected."));
    // The field grows from three to six text lines plus 12 pixels: with a line spacing of 16 that
    // is 60 to 108 pixels.
    const int lineHeight = note_->fontMetrics().lineSpacing();
    note_->setMinimumHeight(lineHeight * 3 + 12);
    note_->setMaximumHeight(lineHeight * 6 + 12);
    layout->addWidget(note_);
    noteCounter_ = plainLabel({}, QStringLiteral("diagnostics-note-counter"), form);
    noteCounter_->setAlignment(Qt::AlignRight);
    layout->addWidget(noteCounter_);
    connect(note_, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = note_->toPlainText();
        if (text.size() > maxNoteUnits) {
            // The field holds at most 5,000 characters: refuse what goes beyond.
            QString kept = text.left(maxNoteUnits);
            if (kept.back().isHighSurrogate()) kept.chop(1);
            // Without the blocker, setPlainText would emit textChanged and enter this handler
            // again. It also puts the cursor at the start, so the cursor is moved to the end for
            // typing to continue there.
            const QSignalBlocker block(note_);
            note_->setPlainText(kept);
            note_->moveCursor(QTextCursor::End);
        }
        sync();
    });
    review_ = new QPushButton(form);
    review_->setObjectName(QStringLiteral("diagnostics-review"));
    review_->setFlat(true);
    layout->addWidget(review_, 0, Qt::AlignLeft);
    connect(review_, &QPushButton::clicked, this, [this] {
        reviewOpen_ = !reviewOpen_;
        sync();
        // The opened report pushes the consent row down by its 220 pixels, so the row is scrolled
        // back into view.
        if (reviewOpen_) reveal(consentRow_);
    });
    reportView_ = new QPlainTextEdit(form);
    reportView_->setObjectName(QStringLiteral("diagnostics-report"));
    reportView_->setReadOnly(true);
    // Shows the same string that send() passes to the upload, so the two must keep coming from
    // diagnostics_.report.
    reportView_->setPlainText(QString::fromStdString(diagnostics_.report));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(11);
    reportView_->setFont(mono);
    reportView_->setFixedHeight(220);
    layout->addWidget(reportView_);
    // Box first, then the sentence, wrapped: a check box cannot wrap its own text.
    consentRow_ = new QWidget(form);
    consentRow_->setObjectName(QStringLiteral("diagnostics-consent-row"));
    auto* consentRow = new QHBoxLayout(consentRow_);
    consentRow->setContentsMargins(0, 0, 0, 0);
    consentBox_ = new QCheckBox(consentRow_);
    consentBox_->setObjectName(QStringLiteral("diagnostics-consent"));
    consentBox_->setAccessibleName(QStringLiteral(
        "I reviewed this information and consent to sending it to the TELVOR operator for troubleshooting."));
    auto* consentText =
        plainLabel(consentBox_->accessibleName(), QStringLiteral("diagnostics-consent-text"), consentRow_);
    consentText->setBuddy(consentBox_);
    consentRow->addWidget(consentBox_, 0, Qt::AlignTop);
    consentRow->addWidget(consentText, 1);
    layout->addWidget(consentRow_);
    // The clicked signal comes from user action and not from setChecked(), so sync() can set the
    // box without changing the consent.
    connect(consentBox_, &QCheckBox::clicked, this, [this](bool checked) {
        consent_ = checked;
        sync();
    });
    errorLabel_ = plainLabel({}, QStringLiteral("diagnostics-error"), form);
    setFailureLook(errorLabel_, true);
    layout->addWidget(errorLabel_);
    layout->addStretch();
    scroll->setWidget(form);
    auto* editing = new QWidget(pages_);
    auto* editingLayout = new QVBoxLayout(editing);
    editingLayout->setContentsMargins(0, 0, 0, 0);
    editingLayout->addWidget(scroll);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    cancel_ = new QPushButton(QStringLiteral("Cancel"), editing);
    cancel_->setObjectName(QStringLiteral("diagnostics-cancel"));
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused Cancel would
    // then take the Enter key from Send.
    cancel_->setAutoDefault(false);
    send_ = new QPushButton(editing);
    send_->setObjectName(QStringLiteral("diagnostics-send"));
    send_->setDefault(true);
    setFilled(send_);
    buttons->addWidget(cancel_);
    buttons->addWidget(send_);
    editingLayout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(send_, &QPushButton::clicked, this, [this] {
        // Tests the state itself and not only the button's look, so no upload starts without
        // consent or while another is running.
        if (consent_ && !sending_) spawn(send(), "diagnostics upload");
    });
    // Becomes page 0 of the stack and the sent page becomes page 1; sync() selects them by these
    // numbers.
    pages_->addWidget(editing);

    // After sending.
    auto* sent = new QWidget(pages_);
    auto* sentLayout = new QVBoxLayout(sent);
    sentLayout->addWidget(
        plainLabel(QStringLiteral("Share this support code with the TELVOR operator so they can find your report."),
                   QStringLiteral("diagnostics-sent-text"), sent));
    auto* codeRow = new QHBoxLayout();
    codeLabel_ = plainLabel({}, QStringLiteral("diagnostics-support-code"), sent);
    // Keeps the code on one line; it can also be selected and copied by hand.
    codeLabel_->setWordWrap(false);
    codeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    codeFont.setPointSize(20);
    codeFont.setBold(true);
    codeLabel_->setFont(codeFont);
    auto* copy = new QToolButton(sent);
    copy->setObjectName(QStringLiteral("diagnostics-copy-code"));
    copy->setToolTip(QStringLiteral("Copy support code"));
    copy->setIcon(glyphIcon(Glyph::copy));
    copiedNote_ = plainLabel(QStringLiteral("Support code copied"), QStringLiteral("diagnostics-code-copied"), sent);
    copiedNote_->hide();
    copiedTimer_ = new QTimer(this);
    copiedTimer_->setSingleShot(true);
    connect(copiedTimer_, &QTimer::timeout, copiedNote_, &QLabel::hide);
    connect(copy, &QToolButton::clicked, this, [this] {
        QApplication::clipboard()->setText(QString::fromStdString(supportCode_.value_or("")));
        // The confirmation goes to the message bar when one was given, otherwise to the label on
        // this page. Another click restarts the timer, so the label stays for four seconds after
        // the last one.
        if (messageBar_) {
            messageBar_(QStringLiteral("Support code copied"), std::chrono::seconds(4));
        } else {
            copiedNote_->show();
            copiedTimer_->start(std::chrono::seconds(4));
        }
    });
    codeRow->addWidget(codeLabel_);
    codeRow->addWidget(copy);
    codeRow->addStretch();
    sentLayout->addLayout(codeRow);
    sentLayout->addWidget(copiedNote_);
    sentLayout->addStretch();
    auto* doneRow = new QHBoxLayout();
    doneRow->addStretch();
    auto* done = new QPushButton(QStringLiteral("Done"), sent);
    done->setObjectName(QStringLiteral("diagnostics-done"));
    doneRow->addWidget(done);
    sentLayout->addLayout(doneRow);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    pages_->addWidget(sent);
    resize(580, 520);
    // Has to come last: it touches widgets of both pages, and it fills in the labels and buttons
    // that were created without text.
    sync();
}

// Ends the watch held by a running send(), which then returns after its upload without using the
// destroyed dialog.
DiagnosticsUploadDialog::~DiagnosticsUploadDialog() { lifetime_.close(); }

// Escape and the window's close button also arrive here, so the dialog stays open until the upload
// has ended and its support code or error can be shown.
void DiagnosticsUploadDialog::reject() {
    if (sending_) return;
    QDialog::reject();
}

// Can be called after any change of state and as often as needed, because it sets everything from
// the members and changes none of them.
void DiagnosticsUploadDialog::sync() {
    const bool sentView = supportCode_.has_value();
    pages_->setCurrentIndex(sentView ? 1 : 0);
    setWindowTitle(sentView ? QStringLiteral("Report sent") : QStringLiteral("Send diagnostics"));
    codeLabel_->setText(QString::fromStdString(supportCode_.value_or("")));
    note_->setEnabled(!sending_);
    noteCounter_->setText(QStringLiteral("%1/5000").arg(note_->toPlainText().size()));
    review_->setText(reviewOpen_ ? QStringLiteral("Hide report") : QStringLiteral("Review report"));
    // The icon is made anew only when the open state changes. On the first call the property does
    // not exist yet and differs from false, so the initial icon is set as well.
    if (review_->property("open") != QVariant(reviewOpen_)) {
        review_->setProperty("open", reviewOpen_);
        review_->setIcon(glyphIcon(reviewOpen_ ? Glyph::collapse : Glyph::expand));
    }
    reportView_->setVisible(reviewOpen_);
    {
        // Keeps this update of the box from being signalled as a change.
        const QSignalBlocker block(consentBox_);
        consentBox_->setChecked(consent_);
    }
    consentBox_->setEnabled(!sending_);
    errorLabel_->setText(error_.value_or(QString()));
    // Hidden without an error, so the empty label takes no room in the form.
    errorLabel_->setVisible(error_.has_value());
    cancel_->setEnabled(!sending_);
    send_->setText(sending_ ? QStringLiteral("Sending...") : QStringLiteral("Send"));
    send_->setEnabled(consent_ && !sending_);
}

// Runs from the click to the result: it marks the dialog as sending, awaits the upload, then
// stores either a code or an error. After a failure the note and the consent are kept, so Send can
// be pressed again.
QCoro::Task<> DiagnosticsUploadDialog::send() {
    // Taken before the await, while the dialog certainly exists. It is a local of the coroutine,
    // so it can still be tested after the dialog has gone.
    const LifetimeWatch live = lifetime_.watch();
    sending_ = true;
    error_.reset();
    sync();
    try {
        // Exactly the text the operator could review.
        std::string code = co_await upload_(note_->toPlainText().toStdString(), diagnostics_.platform,
                                            diagnostics_.report, diagnostics_.version);
        // The dialog may have been destroyed during the upload, so no member may be used before
        // this test. Both handlers below begin with the same one.
        if (!live) co_return;
        supportCode_ = std::move(code);
    } catch (const std::exception& e) {
        if (!live) co_return;
        // Names the saved file, so the operator still has the report when sending it failed.
        error_ = QStringLiteral("Could not send the report: ") + QString::fromUtf8(e.what()) +
                 QStringLiteral("\nIt is saved at ") + diagnostics_.savedPath + QStringLiteral(".");
    } catch (...) {
        if (!live) co_return;
        error_ = QStringLiteral("Could not send the report: Exception\nIt is saved at ") + diagnostics_.savedPath +
                 QStringLiteral(".");
    }
    // Cleared on success and on failure alike; otherwise reject() would go on refusing to close
    // the dialog.
    sending_ = false;
    sync();
    if (error_) reveal(errorLabel_);
}

void DiagnosticsUploadDialog::reveal(QWidget* target) {
    // After the posted layout requests: by then the scroll area knows the form's new height.
    QTimer::singleShot(0, this, [scroll = QPointer<QScrollArea>(scroll_), target = QPointer<QWidget>(target)] {
        if (scroll && target && target->isVisible()) scroll->ensureWidgetVisible(target, 0, 12);
    });
}

}  // namespace telvor
