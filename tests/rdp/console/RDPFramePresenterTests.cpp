#include "rdp/RDPFramePresenter.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tw;

namespace {

// A surface in plain memory (4 bytes a pixel, starting at 0 = black).
class MemorySurface : public RDPTextureSurface {
public:
    MemorySurface(qint64 w, qint64 h) : w_(w), h_(h), bytes_(size_t(w * h * 4), 0) {}
    qint64 width() const override { return w_; }
    qint64 height() const override { return h_; }
    void replace(const QRect& region, const uchar* bytes, qint64 bytesPerRow) override
    {
        regions.push_back(region);
        for (int row = 0; row < region.height(); ++row)
            std::memcpy(&bytes_[size_t(((region.y() + row) * w_ + region.x()) * 4)], bytes + row * bytesPerRow,
                        size_t(region.width() * 4));
    }
    quint8 blue(qint64 x, qint64 y) const { return bytes_[size_t((y * w_ + x) * 4)]; }
    std::vector<QRect> regions;

private:
    qint64 w_, h_;
    std::vector<quint8> bytes_;
};

class MemoryFactory : public RDPTextureSurfaceFactory {
public:
    std::unique_ptr<RDPTextureSurface> makeSurface(qint64 w, qint64 h) override
    {
        ++made;
        return std::make_unique<MemorySurface>(w, h);
    }
    int made = 0;
};

// A frame whose every pixel has the blue value `blue`.
RDPFrameUpdate frame(RDPDesktopSize desktop, QRect dirty, qint64 stride, qint64 rows, quint8 blue = 0x40,
                     qint64 extraBytes = 0)
{
    RDPFrameUpdate f;
    f.desktopSize = desktop;
    f.stride = stride;
    f.pixels = QByteArray(int(stride * rows + extraBytes), char(blue));
    f.dirtyX = dirty.x();
    f.dirtyY = dirty.y();
    f.dirtyWidth = dirty.width();
    f.dirtyHeight = dirty.height();
    return f;
}

RDPFrameUpdate whole(RDPDesktopSize desktop, QRect dirty, quint8 blue = 0x40)
{
    return frame(desktop, dirty, desktop.width * 4, desktop.height, blue);
}

} // namespace

TEST(RDPFrameUpload, ChecksBoundsStrideAndBufferLength)
{
    const RDPDesktopSize d{100, 50};
    struct Case {
        const char* label;
        RDPFrameUpdate frame;
        std::optional<QRect> region;
        bool wholeDesktop = false;
    } cases[] = {
        {"largest desktop", frame({8192, 8192}, {0, 0, 1, 1}, 4, 1), QRect(0, 0, 1, 1)},
        {"too wide", frame({8193, 10}, {0, 0, 1, 1}, 4, 1), std::nullopt},
        {"empty desktop", frame({0, 10}, {0, 0, 1, 1}, 4, 1), std::nullopt},
        {"zero stride", frame(d, {0, 0, 1, 1}, 0, 1), std::nullopt},
        {"whole buffer clips past the edge", whole(d, {90, 40, 20, 20}), QRect(90, 40, 10, 10), true},
        {"dirty-only buffer past the edge", frame(d, {90, 40, 20, 20}, 80, 20), std::nullopt},
        {"rectangle outside the desktop", whole(d, {100, 0, 5, 5}), std::nullopt},
        {"dirty-only buffer inside", frame(d, {10, 10, 5, 5}, 20, 5), QRect(10, 10, 5, 5)},
        // (H − 1) whole rows plus a short last row: not a whole-desktop buffer,
        // and a full rectangle in it is not dirty-only either.
        {"short last row", frame(d, {0, 0, 100, 50}, 404, 49, 0x40, 400), std::nullopt},
        {"dirty-only buffer one byte short", frame(d, {0, 0, 2, 2}, 8, 1, 0x40, 7), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto upload = RDPFrameUpload::of(c.frame);
        ASSERT_EQ(upload.has_value(), c.region.has_value()) << c.label;
        if (upload) {
            EXPECT_EQ(upload->region, *c.region) << c.label;
            EXPECT_EQ(upload->wholeDesktop, c.wholeDesktop) << c.label;
        }
    }
    const auto offset = RDPFrameUpload::of(whole(d, {3, 2, 4, 4}));
    ASSERT_TRUE(offset);
    EXPECT_EQ(offset->byteOffset, 2 * 400 + 4 * 3);
}

TEST(RDPFramePresenter, FirstPictureAndThePictureAfterAResizeAlwaysShow)
{
    auto factory = std::make_shared<MemoryFactory>();
    RDPFramePresenter presenter(factory);
    int available = 0;
    presenter.onFrameAvailable = [&] { ++available; };

    // The first frame carries only a corner: it shows on a black picture.
    ASSERT_TRUE(presenter.present(frame({100, 50}, {10, 10, 5, 5}, 20, 5, 0x80)));
    auto* surface = static_cast<MemorySurface*>(presenter.surface());
    EXPECT_EQ(surface->blue(12, 12), 0x80);
    EXPECT_EQ(surface->blue(0, 0), 0x00);
    EXPECT_EQ(presenter.desktopSize(), (RDPDesktopSize{100, 50}));
    EXPECT_EQ(presenter.takeDamage(), QRect(0, 0, 100, 50));
    EXPECT_EQ(presenter.textureGeneration(), 1u);

    // Same size: only the dirty rectangle is written, no new surface.
    ASSERT_TRUE(presenter.present(whole({100, 50}, {0, 0, 4, 4}, 0x20)));
    EXPECT_EQ(presenter.textureGeneration(), 1u);
    EXPECT_EQ(surface->regions.back(), QRect(0, 0, 4, 4));
    EXPECT_EQ(presenter.takeDamage(), QRect(0, 0, 4, 4));
    EXPECT_EQ(presenter.takeDamage(), QRect());

    // A new size with a whole-desktop buffer and a small dirty rectangle
    // uploads the whole desktop.
    ASSERT_TRUE(presenter.present(whole({200, 100}, {5, 5, 2, 2}, 0x30)));
    EXPECT_EQ(presenter.textureGeneration(), 2u);
    auto* resized = static_cast<MemorySurface*>(presenter.surface());
    EXPECT_EQ(resized->regions, std::vector<QRect>{QRect(0, 0, 200, 100)});
    EXPECT_EQ(resized->blue(199, 99), 0x30);
    EXPECT_EQ(presenter.presentationRevision(), 3u);
    EXPECT_EQ(available, 3);

    // A dropped frame changes nothing.
    EXPECT_FALSE(presenter.present(frame({200, 100}, {0, 0, 1, 1}, 0, 1)));
    EXPECT_EQ(presenter.presentationRevision(), 3u);
    EXPECT_EQ(available, 3);
}

TEST(RDPFramePresenter, LayoutCentresAndKeepsTheAspect)
{
    RDPFramePresenter presenter(std::make_shared<MemoryFactory>());
    EXPECT_EQ(presenter.layout({1000, 1000}, 2), std::nullopt) << "no desktop yet";
    presenter.present(whole({1280, 720}, {0, 0, 1280, 720}));
    const auto layout = presenter.layout({1000, 1000}, 2);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->contentRect, QRectF(0, 218.75, 1000, 562.5));
    for (double scale : {0.0, -1.0, std::numeric_limits<double>::infinity()})
        EXPECT_EQ(presenter.layout({1000, 1000}, scale)->backingScale, 1.0);
    EXPECT_EQ(presenter.layout({0, 100}, 1), std::nullopt);
    EXPECT_EQ(presenter.layout({2560, 720}, 1)->contentRect, QRectF(640, 0, 1280, 720));
}
