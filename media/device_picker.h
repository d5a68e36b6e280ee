// Choosing capture devices without the settings dialog: the camera picker (a modal dialog of camera tiles,
// each with a still picture, the camera in use with its live picture) and the microphone button of the
// station's media row with its pop-up menu. Both take their devices and pictures from functions the
// station hands in and store nothing themselves.
#pragma once

#include "media/capture_input.h"
#include "media/device_menu_button.h"
#include "widgets/tile_grid.h"

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QMenu>
#include <QString>
#include <QTimer>
#include <QToolButton>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;
class QStackedWidget;

namespace telvor {

class Spinner;

namespace detail {

// The picture area of one camera tile: the picture fitted on black, a spinner while no snapshot has been
// tried, else the two lines saying there is no preview.
class CameraTilePicture : public QWidget {
    Q_OBJECT
public:
    enum class Showing { picture, waiting, noPreview };
    explicit CameraTilePicture(QWidget* parent = nullptr);

    // Shows `jpeg`; undecodable bytes keep the picture on screen. None shows the spinner (`tried` false)
    // or the no-preview lines.
    void setPicture(const std::optional<QByteArray>& jpeg, bool tried);
    Showing showing() const { return showing_; }
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QByteArray bytes_;
    QImage image_;
    Showing showing_ = Showing::waiting;
    Spinner* spinner_;
};

// One tile: the picture area, then the icon, the label and "In use" for the camera in use. A press
// chooses the camera.
class CameraTile : public QWidget {
    Q_OBJECT
public:
    CameraTile(const CaptureDevice& device, bool inUse, QWidget* parent = nullptr);
    CameraTilePicture* picture() const { return picture_; }
    const CaptureDevice& device() const { return device_; }

Q_SIGNALS:
    void chosen(const QString& id);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    CaptureDevice device_;
    bool inUse_;
    CameraTilePicture* picture_;
    QLabel* label_;
};

// The camera tiles in rows: as many columns as keep each tile at most 300 pixels wide, 8 pixels apart,
// each tile 1.3 times as wide as high.
class CameraTileGrid : public TileGrid {
    Q_OBJECT
public:
    static constexpr Shape shape{300, 8, 1.3};
    explicit CameraTileGrid(QWidget* parent = nullptr) : TileGrid(shape, parent) {}
    void setTiles(const std::vector<CameraTile*>& tiles) {
        TileGrid::setTiles(std::vector<QWidget*>(tiles.begin(), tiles.end()));
    }
    // Geometry of a grid of `count` tiles in `width`: tile size and columns.
    static QSize tileSize(int width, int* columns = nullptr) { return TileGrid::tileSize(shape, width, columns); }
};

}  // namespace detail

// The modal dialog in which the operator chooses the camera. After it finishes, chosen() is the id of the
// tile the operator tapped (also the camera in use), or none after "Cancel" or when it was dismissed.
//
// Object names: "camera-picker-refresh" (the Refresh button), "camera-picker-cancel", "camera-picker-error",
// "camera-picker-empty", "camera-picker-loading" (the body's spinner), "camera-tile" (each tile, its camera's
// id in the "identityKey" property) with "camera-tile-picture", "camera-tile-label" and "camera-tile-in-use".
class CameraPickerDialog : public QDialog {
    Q_OBJECT
public:
    struct Config {
        // The cameras to show; may fail, the dialog then shows its error text.
        std::function<QCoro::Task<std::vector<CaptureDevice>>()> loadDevices;
        // The id of the camera in use.
        QString currentDevice;
        // The latest JPEG picture of the camera in use; called on every repaint, so it must be cheap.
        std::function<std::optional<QByteArray>()> liveFrame;
        // One still JPEG of a camera, or none when none can be taken now. The dialog awaits each in turn.
        std::function<QCoro::Task<std::optional<QByteArray>>(QString id)> snapshot;
        // Pictures kept from earlier openings, by camera id.
        std::map<QString, QByteArray> initialPictures;
    };

    explicit CameraPickerDialog(Config config, QWidget* parent = nullptr);
    ~CameraPickerDialog() override;

    std::optional<QString> chosen() const { return chosen_; }
    // Lists the cameras again and takes their snapshots anew; an older pass still running stops.
    void refresh();

    // The tile of a camera, or nullptr.
    detail::CameraTile* tile(const QString& id) const;
    int refreshGeneration() const { return generation_; }

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    QCoro::Task<> runRefresh(int generation);
    bool stillCurrent(int generation) const { return open_ && generation == generation_; }
    void sync();
    void syncPictures();
    void repaintLive();

    Lifetime lifetime_;
    Config config_;
    // State.
    std::optional<std::vector<CaptureDevice>> devices_;
    bool failed_ = false;
    std::map<QString, std::optional<QByteArray>> pictures_;
    int generation_ = 0;
    QTimer repaintTimer_;
    bool open_ = false;
    bool opened_ = false;
    std::optional<QString> chosen_;

    QStackedWidget* body_;
    QLabel* error_;
    QLabel* empty_;
    QWidget* loading_;
    QScrollArea* scroll_;
    detail::CameraTileGrid* grid_;
    std::vector<detail::CameraTile*> tiles_;
};

struct MicrophoneButtonOptions {
    std::function<QCoro::Task<std::vector<CaptureDevice>>()> listDevices;
    // The id of the chosen microphone, "" when none is chosen.
    QString current;
    std::function<void(QString id)> onSelect;
    bool muted = false;
    std::function<void(bool muted)> onMuteChanged;
    // A remark shown at the top of the menu.
    std::optional<QString> note;
    bool enabled = true;
};

// The microphone control of the station's media row: an icon button whose menu, built from the
// microphones listed at that moment, chooses the microphone or mutes it. The station gives it a new
// configuration whenever its own state changes. Its tooltip names the chosen microphone by the description
// its listing gives (a PulseAudio source id means nothing to an operator); until a listing has named it, by
// its id, and the button lists once by itself to learn it.
//
// Object name "microphone-select"; the menu's note line is "menu-note".
class MicrophoneButton : public DeviceMenuButton {
    Q_OBJECT
public:
    using Config = MicrophoneButtonOptions;

    explicit MicrophoneButton(Config config = {}, QWidget* parent = nullptr);
    void setConfig(Config config);
    const Config& config() const { return config_; }

protected:
    QCoro::Task<> open() override;

private:
    void sync();
    void learn(const std::vector<CaptureDevice>& devices);
    QCoro::Task<> learnCurrentLabel();

    Config config_;
    // Descriptions by id, from every listing so far.
    std::map<QString, QString> labels_;
    bool learning_ = false;
};

}  // namespace telvor
