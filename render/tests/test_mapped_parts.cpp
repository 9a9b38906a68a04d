/* Stream frames mapped from their files (mapped_parts.h): the bytes at
 * any offset, a part the file does not hold left to be read, and a file
 * that shrinks under a mapping while it is watched: its lost pages read
 * as zeros and the part is named, where the process would have died. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "mapped_parts.h"

namespace {

struct TempFile {
    std::string path;
    int fd = -1;
    explicit TempFile(size_t bytes)
    {
        char name[] = "/tmp/chromasieve-mapped-XXXXXX";
        fd = mkstemp(name);
        path = name;
        std::vector<unsigned char> data(bytes);
        for (size_t i = 0; i < bytes; i++) data[i] = (unsigned char)(i * 7 + 1);
        EXPECT_EQ(write(fd, data.data(), bytes), (ssize_t)bytes);
    }
    ~TempFile()
    {
        close(fd);
        unlink(path.c_str());
    }
};

TEST(MappedParts, HoldTheFileBytesAtAnyOffsetOrAreLeftToBeRead)
{
    long page = sysconf(_SC_PAGESIZE);
    TempFile f(3 * page + 100);
    struct Case {
        long long at;
        size_t n;
        bool maps;
    } cases[] = {
        {0, (size_t)page, true},            /* a page, from the start */
        {7, 128, true},                     /* inside the first page */
        {page - 5, 10, true},               /* across a page boundary */
        {2 * page + 3, (size_t)page + 97, true}, /* to the very end */
        {2 * page + 3, (size_t)page + 98, false}, /* one byte past it */
        {4 * page, 1, false},               /* past the end */
        {-1, 1, false},
    };
    for (const Case &c : cases) {
        MappedPart m;
        ASSERT_EQ(map_part(f.fd, c.at, c.n, &m), c.maps) << c.at << "+" << c.n;
        if (!c.maps) {
            EXPECT_EQ(m.map, nullptr);
            continue;
        }
        const unsigned char *p = part_bytes(m);
        for (size_t i = 0; i < c.n; i++) ASSERT_EQ(p[i], (unsigned char)((c.at + i) * 7 + 1)) << c.at << "+" << i;
        unmap_part(&m);
        EXPECT_EQ(m.map, nullptr);
    }
}

TEST(MappedParts, APageTheFileLostWhileWatchedReadsAsZerosAndNamesItsPart)
{
    long page = sysconf(_SC_PAGESIZE);
    TempFile a(4 * page), b(4 * page);
    MappedPart ma, mb;
    ASSERT_TRUE(map_part(a.fd, 10, 3 * page, &ma));
    ASSERT_TRUE(map_part(b.fd, 10, 3 * page, &mb));

    /* both whole */
    watch_parts(&ma, &mb);
    unsigned sum = 0;
    for (long i = 0; i < 3 * page; i++) sum += part_bytes(ma)[i] + part_bytes(mb)[i];
    EXPECT_GT(sum, 0u);
    EXPECT_EQ(lost_part(), -1);

    /* the second file cut inside the part's second page */
    ASSERT_EQ(ftruncate(b.fd, page + 100), 0);
    watch_parts(&ma, &mb);
    const unsigned char *p = part_bytes(mb);
    std::vector<unsigned char> seen(p, p + 3 * page);
    EXPECT_EQ(lost_part(), 1);
    /* what the file still holds reads as it was; the pages it lost, as zeros */
    for (long i = 0; i < page + 90; i++) ASSERT_EQ(seen[i], (unsigned char)((10 + i) * 7 + 1)) << i;
    for (long i = 2 * page; i < 3 * page; i++) ASSERT_EQ(seen[i], 0) << i;
    unmap_part(&ma);
    unmap_part(&mb);
}

/* Outside a watch a lost page still ends the process, as a fault in
 * anything else would. */
TEST(MappedPartsDeathTest, APageLostOutsideTheWatchEndsTheProcess)
{
    long page = sysconf(_SC_PAGESIZE);
    TempFile f(2 * page);
    MappedPart m;
    ASSERT_TRUE(map_part(f.fd, 0, 2 * page, &m));
    watch_parts(&m, nullptr);
    EXPECT_EQ(lost_part(), -1);
    ASSERT_EQ(ftruncate(f.fd, 0), 0);
    EXPECT_DEATH({ volatile unsigned char c = part_bytes(m)[page]; (void)c; }, "");
    unmap_part(&m);
}

} // namespace
