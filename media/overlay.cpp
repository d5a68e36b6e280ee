#include "media/overlay.h"

#include "core/errors.h"
#include "core/operator_texts.h"
#include "core/worker_job.h"
#include "dvb/broadcast_message.h"
#include "dvb/broadcast_picture.h"

#include <QCoreApplication>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <QTextLine>
#include <QTextOption>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <zlib.h>

namespace telvor {

namespace {

constexpr double kMaxLineWidth = 1200.0;
constexpr double kCardModeFontScale = 80.0 / 36.0;
constexpr int kMargin = 32;
constexpr int kMessageGap = 24;
constexpr QRgb kCwYellow = 0xFFFFEB3B;
constexpr QRgb kCwWhite = 0xFFFFFFFF;
// Chosen with bench_overlay: higher levels cost several times as much for a few percent of size.
constexpr int kPngCompressionLevel = 1;

// Canvas libraries turn a shadow's blur radius into a Gaussian's standard deviation this way; the card follows
// them so its shadows look like those of the station's other drawings.
double blurSigma(double radius) { return radius > 0 ? radius * 0.57735 + 0.5 : 0.0; }

// Widths of three box blurs whose repetition approximates a Gaussian of `sigma` (each odd).
std::array<int, 3> boxesForGauss(double sigma) {
    constexpr int n = 3;
    const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    const double mIdeal = (12.0 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4.0);
    const int m = int(std::lround(mIdeal));
    std::array<int, 3> sizes{};
    for (int i = 0; i < n; ++i) sizes[i] = i < m ? lower : upper;
    return sizes;
}

// One box blur of radius r along the rows of an alpha plane; outside is zero.
void boxBlurRows(const std::vector<int>& in, std::vector<int>& out, int width, int height, int r) {
    const int window = 2 * r + 1;
    for (int line = 0; line < height; ++line) {
        const int base = line * width;
        long sum = 0;
        for (int k = 0; k <= std::min(r, width - 1); ++k) sum += in[base + k];
        for (int i = 0; i < width; ++i) {
            out[base + i] = int((sum + window / 2) / window);
            const int enter = i + r + 1;
            const int leave = i - r;
            if (enter < width) sum += in[base + enter];
            if (leave >= 0) sum -= in[base + leave];
        }
    }
}

// The same along columns, computed a row at a time with one running sum per column, so it reads the
// plane in the order it is laid out in memory.
void boxBlurColumns(const std::vector<int>& in, std::vector<int>& out, int width, int height, int r,
                    std::vector<long>& sums) {
    const int window = 2 * r + 1;
    std::fill(sums.begin(), sums.end(), 0L);
    for (int k = 0; k <= std::min(r, height - 1); ++k) {
        const int* line = in.data() + size_t(k) * width;
        for (int x = 0; x < width; ++x) sums[size_t(x)] += line[x];
    }
    for (int y = 0; y < height; ++y) {
        int* target = out.data() + size_t(y) * width;
        for (int x = 0; x < width; ++x) target[x] = int((sums[size_t(x)] + window / 2) / window);
        const int enter = y + r + 1;
        const int leave = y - r;
        if (enter < height) {
            const int* line = in.data() + size_t(enter) * width;
            for (int x = 0; x < width; ++x) sums[size_t(x)] += line[x];
        }
        if (leave >= 0) {
            const int* line = in.data() + size_t(leave) * width;
            for (int x = 0; x < width; ++x) sums[size_t(x)] -= line[x];
        }
    }
}

// Blurs the alpha of a premultiplied black image in place (colour channels stay 0).
void blurAlpha(QImage& image, double sigma) {
    const int w = image.width();
    const int h = image.height();
    std::vector<int> a(size_t(w) * h);
    std::vector<int> b(a.size());
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) a[size_t(y) * w + x] = qAlpha(line[x]);
    }
    std::vector<long> sums(static_cast<size_t>(w));
    for (int box : boxesForGauss(sigma)) {
        const int r = (box - 1) / 2;
        boxBlurRows(a, b, w, h, r);
        boxBlurColumns(b, a, w, h, r, sums);
    }
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) line[x] = QRgb(std::clamp(a[size_t(y) * w + x], 0, 255)) << 24;
    }
}

QFont overlayFont(double size) {
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setWeight(QFont::Bold);
    font.setPixelSize(std::max(1, int(std::lround(size))));
    return font;
}

QImage decodePicture(const QByteArray& bytes) {
    QImage image = decodeUprightPicture(bytes);
    if (image.isNull()) throw FormatError(operator_text::slideshowImageUndecodable);
    return image;
}

// The card's own PNG writer. Qt's writer lets libpng try every row filter on every row and allocates its buffers anew
// for each picture; for a 1280 x 720 card that costs several times what the whole render of a card may take.
// This one uses the "up" filter on every row and zlib's run-length strategy at level 1, which keeps the mostly
// transparent cards at a few kilobytes, and it compresses horizontal bands of the picture on the thread pool at
// once: each band is a run of deflate blocks ending on a byte boundary, so the bands joined make one zlib stream
// (bench_overlay). A band's coding depends on nothing but its filtered rows, so it is kept in a PictureMemory
// between pictures: a band whose filtered rows are those of the picture before is not compressed again. A card
// made anew for a new latency or CW text over the same slide thus codes only the few bands the text covers, and a
// picture equal to the one before gives back the same bytes without coding anything.

// Bands of 24 rows: small enough that a line of text leaves most of a card's bands as they were, and run-length
// coding finds nothing across a band's edge that a larger band would keep.
constexpr int kMaxBands = 30;
constexpr int kMinBandRows = 24;

// One band of the last picture written against a PictureMemory.
struct CodedBand {
    int first = 0;
    int last = 0;
    bool final = false;
    bool ok = false;
    // out holds the coding of these rows of the picture before, as a band that was (not) the last one.
    bool kept = false;
    int keptFirst = 0;
    int keptLast = 0;
    bool keptFinal = false;
    std::vector<unsigned char> out;
    size_t outBytes = 0;
    size_t inBytes = 0;
    uLong adler = 0;
};

// What the writer remembers of the last picture of one run of pictures (the cards over one slide, or the cards
// without one): its filtered rows, each band's coding and the PNG they made. Used by one write at a time.
struct PictureMemory {
    std::array<CodedBand, kMaxBands> bands;
    std::vector<unsigned char> filtered;
    int width = 0;
    int height = 0;
    QByteArray last;
    int codedRows = 0;
    // The rows the last picture painted over a background that every picture of this memory shares (a slide),
    // when it was written with them: rows that neither it nor the next picture paints are the same in both.
    std::optional<std::vector<char>> lastPainted;
};

class PngWriter {
public:
    PngWriter() = default;
    ~PngWriter() {
        for (Coder& coder : coders_)
            if (coder.ready) deflateEnd(&coder.stream);
    }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // Bands coded at once on the thread pool (a card, awaited), or one after the other on the calling thread (a
    // slide made ready ahead, which has seconds to spare and leaves the other cores to the event loop and cards).
    enum class Bands { atOnce, inTurn };

    // Empty when the picture cannot be encoded. `memory` holds the picture before and is left holding this one.
    // `painted`, when given, marks the rows this picture painted over the background it shares with the picture
    // before (its size is the picture's height); a band with no row painted in either keeps its coding unread.
    QByteArray write(const QImage& source, PictureMemory& memory, Bands bands,
                     const std::vector<char>* painted = nullptr) {
        if (source.isNull()) return {};
        const QImage image = source.format() == QImage::Format_ARGB32_Premultiplied
                                 ? source
                                 : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const int height = image.height();
        const int bandRows = std::max(kMinBandRows, (height + kMaxBands - 1) / kMaxBands);
        const int used = (height + bandRows - 1) / bandRows;
        // Another size starts afresh: no band of the picture before is kept.
        if (image.width() != memory.width || height != memory.height) {
            memory.width = image.width();
            memory.height = height;
            for (CodedBand& band : memory.bands) band.kept = false;
            memory.last.clear();
            memory.lastPainted.reset();
        }
        // Rows that may differ from the picture before; none known: all of them.
        std::vector<char> differ;
        if (painted && memory.lastPainted && painted->size() == size_t(height) &&
            memory.lastPainted->size() == size_t(height)) {
            differ.resize(size_t(height));
            for (size_t y = 0; y < differ.size(); ++y) differ[y] = char((*painted)[y] || (*memory.lastPainted)[y]);
        }
        memory.filtered.resize((size_t(image.width()) * 4 + 1) * size_t(height));
        std::vector<int> indexes(static_cast<size_t>(used));
        for (int i = 0; i < used; ++i) {
            indexes[size_t(i)] = i;
            memory.bands[size_t(i)].first = i * bandRows;
            memory.bands[size_t(i)].last = std::min(height, (i + 1) * bandRows);
            memory.bands[size_t(i)].final = i == used - 1;
        }
        std::atomic<int> coded{0};
        const auto code = [&](int i) {
            CodedBand& band = memory.bands[size_t(i)];
            // A band's filtered rows hang on its own rows and the one above it.
            if (!differ.empty() && bandKept(band) &&
                std::none_of(differ.begin() + std::max(0, band.first - 1), differ.begin() + band.last,
                             [](char d) { return d != 0; }))
                return;
            if (codeBand(image, memory.filtered, band, coders_[size_t(i)]))
                coded.fetch_add(band.last - band.first, std::memory_order_relaxed);
        };
        if (bands == Bands::atOnce) {
            QtConcurrent::blockingMap(indexes, code);
        } else {
            for (int i : indexes) code(i);
        }
        memory.codedRows = coded.load();
        if (painted && painted->size() == size_t(height))
            memory.lastPainted = *painted;
        else
            memory.lastPainted.reset();
        if (memory.codedRows == 0 && !memory.last.isEmpty()) return memory.last;

        size_t idatBytes = 2 + 4;
        uLong adler = adler32(0, nullptr, 0);
        for (int i = 0; i < used; ++i) {
            const CodedBand& band = memory.bands[size_t(i)];
            if (!band.ok) return {};
            idatBytes += band.outBytes;
            adler = adler32_combine(adler, band.adler, z_off_t(band.inBytes));
        }
        QByteArray png;
        png.reserve(qsizetype(8 + 25 + 12 + idatBytes + 12));
        png.append("\x89PNG\r\n\x1a\n", 8);
        char header[13];
        writeBe32(header, std::uint32_t(image.width()));
        writeBe32(header + 4, std::uint32_t(height));
        header[8] = 8;   // bits per sample
        header[9] = 6;   // red, green, blue, alpha
        header[10] = 0;  // deflate
        header[11] = 0;  // adaptive filtering (one filter byte per row)
        header[12] = 0;  // not interlaced
        appendChunk(png, "IHDR", reinterpret_cast<const unsigned char*>(header), sizeof header);
        // The one IDAT chunk is written in place, the bands' coding copied once.
        char word[4];
        writeBe32(word, std::uint32_t(idatBytes));
        png.append(word, 4);
        const qsizetype typeAt = png.size();
        png.append("IDAT", 4);
        png.append("\x78\x01", 2);  // zlib header: deflate, 32 KiB window, fastest
        for (int i = 0; i < used; ++i) {
            const CodedBand& band = memory.bands[size_t(i)];
            png.append(reinterpret_cast<const char*>(band.out.data()), qsizetype(band.outBytes));
        }
        writeBe32(word, std::uint32_t(adler));
        png.append(word, 4);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.constData() + typeAt), uInt(4 + idatBytes));
        writeBe32(word, std::uint32_t(crc));
        png.append(word, 4);
        appendChunk(png, "IEND", nullptr, 0);
        memory.last = png;
        return png;
    }

private:
    // The deflate state and row buffers of one band position, reused for whichever picture is written.
    struct Coder {
        z_stream stream{};
        bool ready = false;
        std::vector<unsigned char> previous;
        std::vector<unsigned char> current;
        std::vector<unsigned char> row;
    };

    static void unpremultiplyRow(const QImage& image, int y, unsigned char* row) {
        const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        const int width = image.width();
        for (int x = 0; x < width; ++x) {
            const QRgb c = qUnpremultiply(pixels[x]);
            row[4 * x] = uchar(qRed(c));
            row[4 * x + 1] = uchar(qGreen(c));
            row[4 * x + 2] = uchar(qBlue(c));
            row[4 * x + 3] = uchar(qAlpha(c));
        }
    }

    // Does the band's kept coding stand for rows at the band's place?
    static bool bandKept(const CodedBand& band) {
        return band.kept && band.ok && band.keptFirst == band.first && band.keptLast == band.last &&
               band.keptFinal == band.final;
    }

    // Filters the band's rows into its part of `filtered` and, unless they are those its kept coding was made of,
    // deflates them (raw deflate, no zlib wrapper). True when it deflated.
    static bool codeBand(const QImage& image, std::vector<unsigned char>& filtered, CodedBand& band, Coder& coder) {
        const size_t rowBytes = size_t(image.width()) * 4;
        coder.previous.assign(rowBytes, 0);
        coder.current.resize(rowBytes);
        coder.row.resize(rowBytes + 1);
        bool changed = !bandKept(band);
        if (band.first > 0) unpremultiplyRow(image, band.first - 1, coder.previous.data());
        unsigned char* const start = filtered.data() + size_t(band.first) * (rowBytes + 1);
        for (int y = band.first; y < band.last; ++y) {
            unpremultiplyRow(image, y, coder.current.data());
            unsigned char* out = filtered.data() + size_t(y) * (rowBytes + 1);
            coder.row[0] = 2;  // up: each byte minus the byte above it
            for (size_t i = 0; i < rowBytes; ++i) coder.row[1 + i] = uchar(coder.current[i] - coder.previous[i]);
            if (!changed) changed = std::memcmp(out, coder.row.data(), rowBytes + 1) != 0;
            std::memcpy(out, coder.row.data(), rowBytes + 1);
            std::swap(coder.previous, coder.current);
        }
        if (!changed) return false;
        compressBand(band, coder, start, size_t(band.last - band.first) * (rowBytes + 1));
        band.kept = band.ok;
        band.keptFirst = band.first;
        band.keptLast = band.last;
        band.keptFinal = band.final;
        return true;
    }

    static void compressBand(CodedBand& band, Coder& coder, unsigned char* start, size_t bytes) {
        band.ok = false;
        z_stream& stream = coder.stream;
        if (!coder.ready) {
            if (deflateInit2(&stream, kPngCompressionLevel, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
            coder.ready = true;
        } else if (deflateReset(&stream) != Z_OK) {
            return;
        }
        band.inBytes = bytes;
        band.adler = adler32(adler32(0, nullptr, 0), start, uInt(band.inBytes));
        stream.next_in = start;
        stream.avail_in = uInt(band.inBytes);
        band.out.resize(deflateBound(&stream, uLong(band.inBytes)) + 64);
        // The last band closes the stream; the others end with an empty stored block on a byte boundary. A flush
        // that fills the output exactly may have more to give, so the output grows until a call leaves room.
        const int flush = band.final ? Z_FINISH : Z_SYNC_FLUSH;
        size_t produced = 0;
        for (;;) {
            stream.next_out = band.out.data() + produced;
            stream.avail_out = uInt(band.out.size() - produced);
            const int result = deflate(&stream, flush);
            produced = band.out.size() - stream.avail_out;
            if (result == Z_STREAM_END && band.final) break;
            if (result == Z_OK && !band.final && stream.avail_in == 0 && stream.avail_out != 0) break;
            if (result != Z_OK && result != Z_BUF_ERROR) return;
            band.out.resize(band.out.size() * 2);
        }
        band.outBytes = produced;
        band.ok = true;
    }

    static void appendChunk(QByteArray& png, const char type[5], const unsigned char* data, size_t length) {
        char word[4];
        writeBe32(word, std::uint32_t(length));
        png.append(word, 4);
        png.append(type, 4);
        if (length) png.append(reinterpret_cast<const char*>(data), qsizetype(length));
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
        if (length) crc = crc32(crc, data, uInt(length));
        writeBe32(word, std::uint32_t(crc));
        png.append(word, 4);
    }

    // Fixed in place: zlib's state points back at its stream, so a stream must never move.
    std::array<Coder, kMaxBands> coders_;
};

std::atomic<int> rowsCodedLast{0};

// One writer per thread (its band coders are in use only while it writes); cards are made on the card thread and
// slides made ready on the slide thread (below).
QByteArray encodePng(const QImage& image, PictureMemory& memory, PngWriter::Bands bands = PngWriter::Bands::atOnce,
                     const std::vector<char>* painted = nullptr) {
    thread_local PngWriter writer;
    return writer.write(image, memory, bands, painted);
}

QString trimmed(const std::string& text) { return QString::fromStdString(text).trimmed(); }

}  // namespace

// ---- laid-out text --------------------------------------------------------------------------------------

OverlayText::OverlayText(std::unique_ptr<QTextLayout> layout, QColor color, QSizeF size)
    : layout_(std::move(layout)), color_(color), size_(size) {}
OverlayText::OverlayText(OverlayText&&) noexcept = default;
OverlayText& OverlayText::operator=(OverlayText&&) noexcept = default;
OverlayText::~OverlayText() = default;

OverlayText overlayText(const QString& text, QColor color, double size, bool center) {
    auto layout = std::make_unique<QTextLayout>(text, overlayFont(size));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    double width = 0;
    double height = 0;
    std::vector<QTextLine> lines;
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(kMaxLineWidth);
        width = std::max(width, line.naturalTextWidth());
        lines.push_back(line);
    }
    for (QTextLine& line : lines) {
        const double x = center ? (width - line.naturalTextWidth()) / 2 : 0.0;
        line.setPosition(QPointF(x, height));
        height += line.height();
    }
    layout->endLayout();
    return OverlayText(std::move(layout), color, QSizeF(width, height));
}

QRect OverlayText::paint(QPainter& painter, QPointF topLeft) const {
    const double sigma = blurSigma(overlayShadowBlur);
    const int margin = int(std::ceil(3 * sigma)) + 1;
    // The glyphs can reach outside the block (overhangs, italic-like bold strokes); the layout's own bounds say
    // how far.
    const QRectF bounds = layout_->boundingRect().united(QRectF(QPointF(0, 0), size_));
    const QPoint origin(int(std::floor(topLeft.x() + bounds.left())) - margin,
                        int(std::floor(topLeft.y() + bounds.top())) - margin);
    const QSize area(int(std::ceil(bounds.width())) + 2 * margin + 2, int(std::ceil(bounds.height())) + 2 * margin + 2);
    QImage shadow(area, QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter shade(&shadow);
        shade.setRenderHint(QPainter::TextAntialiasing);
        shade.setPen(Qt::black);
        layout_->draw(&shade, topLeft - QPointF(origin));
    }
    blurAlpha(shadow, sigma);
    painter.drawImage(origin, shadow);
    painter.setPen(color_);
    layout_->draw(&painter, topLeft);
    return QRect(origin, area);
}

QPointF callsignOffset(CallsignCorner corner, QSizeF size) {
    const bool right = corner == CallsignCorner::topRight || corner == CallsignCorner::bottomRight;
    const bool bottom = corner == CallsignCorner::bottomLeft || corner == CallsignCorner::bottomRight;
    return {right ? overlayWidth - kMargin - size.width() : double(kMargin),
            bottom ? overlayHeight - kMargin - size.height() : double(kMargin)};
}

// ---- the card -------------------------------------------------------------------------------------------

namespace {

// A slide made ready for cards: the picture fitted into the card on black, and the memory of the cards coded over
// it (first the slide alone, so a card over it codes only the bands its texts cover).
struct PreparedSlide {
    QImage fitted;
    PictureMemory coded;
};

std::atomic<int> slidesDecoded{0};

void codeSlideAhead(PreparedSlide& slide);

// Decodes and fits the slide; made ready ahead, also codes it as the card the last card would be over it (a card
// made over it right away codes it with its own texts instead).
// `spare`, when given, is a slide no longer kept whose buffers are used again (no fresh 11 MB to fault in).
std::shared_ptr<PreparedSlide> prepareSlideNow(const QByteArray& bytes, bool ahead,
                                               std::shared_ptr<PreparedSlide> spare) {
    const QImage picture = decodePicture(bytes);
    slidesDecoded.fetch_add(1);
    std::shared_ptr<PreparedSlide> slide = spare ? std::move(spare) : std::make_shared<PreparedSlide>();
    // Another slide starts afresh in the memory's buffers.
    slide->coded.width = 0;
    slide->coded.height = 0;
    if (slide->fitted.size() != QSize(overlayWidth, overlayHeight) ||
        slide->fitted.format() != QImage::Format_ARGB32_Premultiplied)
        slide->fitted = QImage(overlayWidth, overlayHeight, QImage::Format_ARGB32_Premultiplied);
    slide->fitted.fill(Qt::black);
    {
        QPainter painter(&slide->fitted);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSizeF fitted = QSizeF(picture.size()).scaled(overlayWidth, overlayHeight, Qt::KeepAspectRatio);
        const QRectF target(QPointF((overlayWidth - fitted.width()) / 2, (overlayHeight - fitted.height()) / 2),
                            fitted);
        painter.drawImage(target, picture);
    }
    if (ahead) codeSlideAhead(*slide);
    return slide;
}

// The slides made ready last, by their PNG bytes. A slideshow turns to the next slide every 5 s and comes round
// again; the slideshow makes the next slide ready while the current one shows, so a card over a new slide neither
// decodes it nor codes its bands, and the slide before stays in case the operator steps back. Kept by the bytes
// themselves, so other bytes (a slide picked anew from a file that was replaced) are decoded again. Each entry
// holds some 11 MB; a few are kept, and the last one let go lends its buffers to the next slide made ready.
class SlideCache {
public:
    // The slide of these bytes: kept, being made ready on another thread (then waited for), or made ready here,
    // `ahead` of the card that will need it or for a card now. Undecodable bytes throw the decoder's error and
    // are not kept.
    std::shared_ptr<PreparedSlide> get(const QByteArray& bytes, bool ahead) {
        std::unique_lock lock(mutex_);
        for (;;) {
            Entry* entry = find(bytes);
            if (!entry) break;
            if (entry->slide) {
                entry->used = ++clock_;
                return entry->slide;
            }
            ready_.wait(lock);
        }
        entries_.push_back(Entry{bytes, nullptr, ++clock_});
        std::shared_ptr<PreparedSlide> spare = std::move(spare_);
        lock.unlock();
        std::shared_ptr<PreparedSlide> slide;
        try {
            slide = prepareSlideNow(bytes, ahead, std::move(spare));
        } catch (...) {
            lock.lock();
            erasePending(bytes);
            ready_.notify_all();
            throw;
        }
        lock.lock();
        if (Entry* entry = find(bytes)) {
            entry->slide = slide;
            entry->used = ++clock_;
        }
        while (entries_.size() > kKept && evictOldest()) {}
        ready_.notify_all();
        return slide;
    }

    void clear() {
        const std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const Entry& e) { return e.slide != nullptr; });
        spare_.reset();
    }

private:
    static constexpr size_t kKept = 3;

    struct Entry {
        QByteArray bytes;
        std::shared_ptr<PreparedSlide> slide;  // none while a thread makes it ready
        std::uint64_t used = 0;
    };

    Entry* find(const QByteArray& bytes) {
        for (Entry& e : entries_)
            if (e.bytes.size() == bytes.size() && (e.bytes.constData() == bytes.constData() || e.bytes == bytes))
                return &e;
        return nullptr;
    }

    void erasePending(const QByteArray& bytes) {
        std::erase_if(entries_, [&](const Entry& e) { return !e.slide && e.bytes == bytes; });
    }

    bool evictOldest() {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->slide && (oldest == entries_.end() || it->used < oldest->used)) oldest = it;
        if (oldest == entries_.end()) return false;
        // Kept for its buffers when no card holds it any more (none can take it now: it is found only here).
        if (oldest->slide.use_count() == 1) spare_ = std::move(oldest->slide);
        entries_.erase(oldest);
        return true;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Entry> entries_;
    std::uint64_t clock_ = 0;
    std::shared_ptr<PreparedSlide> spare_;  // the last slide let go, for its buffers
};

SlideCache& slideCache() {
    static SlideCache* const cache = new SlideCache;  // outlives the threads that may still use it at exit
    return *cache;
}

std::vector<char> drawCard(QImage& card, const std::string& callsign, const QImage* fittedSlide,
                           const OverlayOptions& o) {
    const bool background = fittedSlide != nullptr;
    const bool cardMode = !o.camera && !background;
    const double baseSize = o.style.size.fontSize() * (cardMode ? kCardModeFontScale : 1.0);
    const QColor styleColor = QColor::fromRgba(o.style.color.color());

    if (background) {
        // The fitted slide is opaque, so drawn over the transparent card it is the card: copied as it is.
        std::memcpy(card.bits(), fittedSlide->constBits(), size_t(card.sizeInBytes()));
    } else {
        card.fill(Qt::transparent);
    }
    QPainter painter(&card);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);

    if (!background && !o.camera) {
        painter.fillRect(card.rect(), Qt::black);
    } else if (!background && o.cameraPip) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(QRect(0, 0, 1, 1), QColor::fromRgba(0x01000000));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    // The rows painted over the background, for the writer.
    std::vector<char> painted(size_t(overlayHeight), 0);
    const auto paintedOver = [&](QRect area) {
        for (int y = std::max(0, area.top()); y <= std::min(overlayHeight - 1, area.bottom()); ++y)
            painted[size_t(y)] = 1;
    };
    if (o.hidePip) {
        paintedOver(QRect(0, 0, 1, 1));
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillRect(QRect(0, 0, 1, 1), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }

    const bool keyed = !o.cwText.empty();
    const QColor callsignColor =
        keyed ? QColor::fromRgba(o.style.color == CallsignColor::yellow ? kCwWhite : kCwYellow) : styleColor;
    const OverlayText call = overlayText(QString::fromStdString(keyed ? o.cwText : callsign), callsignColor, baseSize);

    std::optional<OverlayText> message;
    const QString messageText = trimmed(o.message);
    if (!messageText.isEmpty()) {
        const double limit =
            cardMode ? 656.0 - call.height() - kMessageGap : double(overlayHeight) - 2 * (call.height() + 64);
        double m = baseSize;
        message.emplace(overlayText(messageText, styleColor, m, true));
        while (message->height() > limit && m > 12) {
            m *= 0.9;
            message.emplace(overlayText(messageText, styleColor, m, true));
        }
    }

    if (cardMode) {
        const double block = call.height() + (message ? message->height() + kMessageGap : 0.0);
        const double y0 = (overlayHeight - block) / 2;
        paintedOver(call.paint(painter, QPointF((overlayWidth - call.width()) / 2, y0)));
        if (message) {
            paintedOver(message->paint(
                painter, QPointF((overlayWidth - message->width()) / 2, y0 + call.height() + kMessageGap)));
        }
    } else {
        paintedOver(call.paint(painter, callsignOffset(o.style.corner, call.size())));
        if (message) {
            paintedOver(message->paint(
                painter, QPointF((overlayWidth - message->width()) / 2, (overlayHeight - message->height()) / 2)));
        }
    }

    const QString latencyText = trimmed(o.latency);
    if (!latencyText.isEmpty()) {
        const OverlayText latency =
            overlayText(latencyText, styleColor, std::max(20.0, o.style.size.fontSize() * 0.75));
        const double y = !cardMode && o.style.corner == CallsignCorner::topLeft ? call.height() + kMargin + 8 : kMargin;
        paintedOver(latency.paint(painter, QPointF(kMargin, y)));
    }
    painter.end();
    return painted;
}

// What the last card showed: a slide made ready ahead is coded with it drawn over, so a card over that slide with
// the same texts codes nothing, and one whose latency text moved on codes only the bands of that text.
struct LastCard {
    std::string callsign;
    OverlayOptions options;
};
std::mutex lastCardMutex;
std::optional<LastCard> lastCard;

std::optional<LastCard> lastCardShown() {
    const std::lock_guard lock(lastCardMutex);
    return lastCard;
}

void codeSlideAhead(PreparedSlide& slide) {
    const std::optional<LastCard> last = lastCardShown();
    thread_local QImage card(overlayWidth, overlayHeight, QImage::Format_ARGB32_Premultiplied);
    const std::vector<char> painted =
        last ? drawCard(card, last->callsign, &slide.fitted, last->options) : std::vector<char>(overlayHeight, 0);
    // The bands are coded one after the other: the slide has seconds to spare, and the other cores stay free for
    // the event loop and the cards.
    if (encodePng(last ? card : slide.fitted, slide.coded, PngWriter::Bands::inTurn, &painted).isEmpty())
        throw StateError("Could not render broadcast overlay.");
}

QByteArray renderCard(const std::string& callsign, const std::optional<QByteArray>& background,
                      const OverlayOptions& o) {
    // Kept between renders: a fresh 3.6 MB picture costs more in page faults than drawing it.
    thread_local QImage card(overlayWidth, overlayHeight, QImage::Format_ARGB32_Premultiplied);
    // The cards without a slide behind them share one memory of their coding; each slide has its own.
    thread_local PictureMemory plainCards;
    std::shared_ptr<PreparedSlide> slide;
    if (background) slide = slideCache().get(*background, false);
    const std::vector<char> painted = drawCard(card, callsign, slide ? &slide->fitted : nullptr, o);
    {
        const std::lock_guard lock(lastCardMutex);
        lastCard = LastCard{callsign, o};
    }

    // Only the cards over one slide share their background; the others are written without the painted rows.
    PictureMemory& memory = slide ? slide->coded : plainCards;
    QByteArray png = encodePng(card, memory, PngWriter::Bands::atOnce, slide ? &painted : nullptr);
    rowsCodedLast.store(memory.codedRows);
    if (png.isEmpty()) throw StateError("Could not render broadcast overlay.");
    return png;
}

}  // namespace

namespace {

QThreadPool* singleThread() {
    auto* threads = new QThreadPool;
    threads->setMaxThreadCount(1);
    threads->setExpiryTimeout(-1);
    return threads;
}

// Cards and slides are drawn and coded on a thread of their own: a photo card takes tens of milliseconds, which
// the event loop cannot spare beside the audio feed's 100 ms lead. One thread, kept for the life of the process,
// so the PNG writer keeps its buffers from one card to the next.
QThreadPool* cardThread() {
    static QThreadPool* const pool = singleThread();
    return pool;
}

// Slides are made ready ahead on another, so a card never waits behind a slide that is not yet shown. Jobs not
// yet begun are dropped and the one running is waited for when the application goes, before what it uses does.
QThreadPool* slideThread() {
    static QThreadPool* const pool = [] {
        QThreadPool* threads = singleThread();
        qAddPostRoutine([] {
            slideThread()->clear();
            slideThread()->waitForDone();
        });
        return threads;
    }();
    return pool;
}

}  // namespace

QCoro::Task<QByteArray> broadcastOverlay(std::string callsign, std::optional<QByteArray> background,
                                         OverlayOptions options) {
    return onWorker([callsign = std::move(callsign), background = std::move(background),
                     options = std::move(options)] { return renderCard(callsign, background, options); },
                    cardThread());
}

int overlayRowsCodedLast() { return rowsCodedLast.load(); }

int overlaySlidesDecoded() { return slidesDecoded.load(); }

QCoro::Task<bool> prepareSlide(QByteArray bytes) {
    return onWorker(
        [bytes = std::move(bytes)] {
            try {
                slideCache().get(bytes, true);
                return true;
            } catch (...) {
                return false;
            }
        },
        slideThread());
}

void prepareSlideAhead(QByteArray bytes) {
    slideThread()->start([bytes = std::move(bytes)] {
        try {
            slideCache().get(bytes, true);
        } catch (...) {
            // The card over it fails with the decoder's error.
        }
    });
}

void forgetPreparedSlides() { slideCache().clear(); }

QCoro::Task<QByteArray> normalizeSlideshowImage(QByteArray bytes) {
    return onWorker(
        [bytes = std::move(bytes)] {
            // Each picture is coded afresh: a picked slide has nothing in common with the one before.
            PictureMemory memory;
            QByteArray png = encodePng(decodePicture(bytes), memory);
            if (png.isEmpty()) throw FormatError(operator_text::slideshowImageUndecodable);
            return png;
        },
        cardThread());
}

// ---- coalesced re-renders -------------------------------------------------------------------------------

OverlayUpdates::OverlayUpdates(Render render, Publish publish, IsActive isActive, OnFailure onFailure)
    : render_(std::move(render)),
      publish_(std::move(publish)),
      isActive_(std::move(isActive)),
      onFailure_(std::move(onFailure)) {}

OverlayUpdates::~OverlayUpdates() { *alive_ = false; }

SharedResult<> OverlayUpdates::update() {
    if (!isActive_()) {
        SharedPromise<> done;
        done.resolve();
        return done.result();
    }
    dirty_ = true;
    // A drain whose steps all completed without waiting has already ended inside share(), so a finished result
    // counts as no drain.
    if (!running_.isValid() || running_.isDone()) running_ = share(drain());
    return running_;
}

void OverlayUpdates::invalidate() {
    ++generation_;
    dirty_ = false;
}

QCoro::Task<> OverlayUpdates::drain() {
    const std::shared_ptr<bool> alive = alive_;
    // Called from copies: a drain may outlive this object, and a callback coroutine reads the captures of its
    // closure when it resumes.
    const Render render = render_;
    const Publish publish = publish_;
    const OnFailure onFailure = onFailure_;
    while (*alive && dirty_) {
        if (!isActive_()) break;
        dirty_ = false;
        const int g = generation_;
        bool failed = false;
        try {
            QByteArray card = co_await render();
            if (!*alive) co_return;
            if (generation_ == g && isActive_()) co_await publish(std::move(card));
        } catch (...) {
            failed = true;
        }
        if (!*alive) co_return;
        if (failed && generation_ == g && isActive_()) {
            invalidate();
            // A render that failed at once would otherwise call back inside update().
            co_await sleepFor(std::chrono::milliseconds(0));
            if (!*alive) co_return;
            co_await onFailure();
            co_return;
        }
    }
}

}  // namespace telvor
