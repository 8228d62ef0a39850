// Tile change detection and the merge of changed tiles.

#include <random>

#include <gtest/gtest.h>

#include "agent/capture/ChangedTiles.h"

namespace {

bool Same(const Rect& a, const Rect& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool SameList(const std::vector<Rect>& a, const std::vector<Rect>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!Same(a[i], b[i])) return false;
    }
    return true;
}

// The merge as first described: rescan every pair from the front after
// each merge, until no pair touches.
void ReferenceMerge(std::vector<Rect>& rects)
{
    bool merged = true;
    while (merged && rects.size() >= 2) {
        merged = false;
        for (size_t i = 0; i < rects.size() && !merged; ++i) {
            for (size_t j = i + 1; j < rects.size() && !merged; ++j) {
                if (Touch(rects[i], rects[j])) {
                    rects[i] = Cover(rects[i], rects[j]);
                    rects.erase(rects.begin() + static_cast<ptrdiff_t>(j));
                    merged = true;
                }
            }
        }
    }
}

Rect Tile(int c, int r) { return Rect{c, r, c + 1, r + 1}; }

}  // namespace

TEST(ChangedTilesTest, TouchingTilesMergeAndSeparateOnesStay)
{
    std::vector<Rect> rects;
    AddChangedRect(rects, Tile(0, 0));
    AddChangedRect(rects, Tile(1, 1));  // corner to corner
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_TRUE(Same(rects[0], Rect{0, 0, 2, 2}));

    std::vector<Rect> apart;
    AddChangedRect(apart, Tile(0, 0));
    AddChangedRect(apart, Tile(2, 0));
    EXPECT_EQ(apart.size(), 2u);

    // A cross: no corner of either lies inside the other.
    EXPECT_FALSE(Touch(Rect{2, 0, 3, 10}, Rect{0, 4, 10, 5}));
}

TEST(ChangedTilesTest, IncrementalMergeGivesTheFullRescansListInItsOrder)
{
    std::mt19937 random(12345);
    for (int round = 0; round < 300; ++round) {
        const int columns = 4 + static_cast<int>(random() % 40);
        const int rows = 4 + static_cast<int>(random() % 30);
        const int changes = 1 + static_cast<int>(random() % 120);
        std::vector<Rect> incremental;
        std::vector<Rect> reference;
        // Some rectangles left from an earlier frame.
        for (int i = 0; i < changes; ++i) {
            const Rect t = Tile(static_cast<int>(random() % columns), static_cast<int>(random() % rows));
            AddChangedRect(incremental, t);
            reference.push_back(t);
            ReferenceMerge(reference);
            ASSERT_TRUE(SameList(incremental, reference)) << "round " << round << " step " << i;
            if (random() % 7 == 0 && !incremental.empty()) {
                incremental.erase(incremental.begin());
                reference.erase(reference.begin());
            }
        }
    }
}

TEST(ChangedTilesTest, EdgeTilesOfA1080pScreenAreNarrowerAndCut)
{
    const uint32_t w = 1920;
    const uint32_t h = 1080;
    std::vector<uint8_t> previous(static_cast<size_t>(w) * h * 4, 0);
    std::vector<uint8_t> current = previous;
    current[(static_cast<size_t>(1079) * w + 1919) * 4] = 1;
    std::vector<Rect> rects;
    DetectChangedTiles(current.data(), previous.data(), w, h, w * 4, rects);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_TRUE(Same(rects[0], Tile(76, 43)));
    const Rect region = TakeChangedRegion(rects, w, h);
    EXPECT_TRUE(Same(region, Rect{1900, 1075, 1920, 1080}));
    EXPECT_TRUE(rects.empty());
    EXPECT_TRUE(Same(TakeChangedRegion(rects, w, h), Rect{}));
}

TEST(ChangedTilesTest, ChangesAreFoundRowByRowAndTheStrideIsHonoured)
{
    const uint32_t w = 100;
    const uint32_t h = 60;
    const size_t stride = (w + 8) * 4;  // padded rows
    std::vector<uint8_t> previous(stride * h, 0);
    std::vector<uint8_t> current = previous;
    current[30 * stride + 80 * 4 + 2] = 9;  // tile (3, 1)
    current[5 * stride + 10 * 4] = 9;       // tile (0, 0)
    current[59 * stride + 99 * 4 + 1] = 9;  // tile (3, 2), the last row of 10 pixels
    current[59 * stride + 104 * 4] = 9;     // padding: not a pixel
    std::vector<Rect> rects;
    DetectChangedTiles(current.data(), previous.data(), w, h, stride, rects);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_TRUE(Same(rects[0], Tile(0, 0)));
    EXPECT_TRUE(Same(rects[1], Rect{3, 1, 4, 3}));  // (3, 1) and (3, 2) merged
    EXPECT_TRUE(Same(TakeChangedRegion(rects, w, h), Rect{0, 0, 25, 25}));
    EXPECT_TRUE(Same(TakeChangedRegion(rects, w, h), Rect{75, 25, 100, 60}));
}
