#include "getter/stream_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "util/sha256.h"

namespace getter::testing {
namespace {

std::string Sha256Of(const std::string& body) {
  util::Sha256 d;
  d.Update(body.data(), body.size());
  return *d.Hex();
}

std::string Body(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

TEST(StreamHasher, KnownDigestOfTheEmptyBody) {
  EXPECT_EQ(Sha256Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Bodies fed in pieces of every size, interleaved, through a queue small
// enough that the feeder waits for the thread: each digest is the one of
// its whole body, with the file it was sealed with.
TEST(StreamHasher, InterleavedBodiesEachGetTheirOwnDigest) {
  for (std::size_t maxQueued : {std::size_t{1}, std::size_t{200000}, std::size_t{8} << 20}) {
    StreamHasher hasher(maxQueued);
    const std::vector<std::size_t> sizes = {0, 1, 65535, 65536, 65537, 300001, 1 << 20};
    std::vector<std::string> bodies;
    std::vector<StreamHasher::Stream> streams;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      bodies.push_back(Body(sizes[i], static_cast<char>(i)));
      streams.push_back(hasher.Open());
    }
    std::vector<std::size_t> at(sizes.size(), 0);
    for (std::size_t piece = 1, left = 1; left > 0; piece = piece * 3 + 1) {
      left = 0;
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        const std::size_t n = std::min(piece, bodies[i].size() - at[i]);
        hasher.Feed(streams[i], bodies[i].data() + at[i], n);
        at[i] += n;
        left += bodies[i].size() - at[i];
      }
    }
    for (std::size_t i = 0; i < streams.size(); ++i)
      hasher.Seal(streams[i], "file" + std::to_string(i), 7, static_cast<ino_t>(100 + i));

    std::map<std::string, StreamHasher::Digest> got;
    for (auto& d : hasher.TakeAll()) got[d.path] = d;
    ASSERT_EQ(got.size(), bodies.size()) << "queue bound " << maxQueued;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const auto& d = got["file" + std::to_string(i)];
      EXPECT_EQ(d.sha256, Sha256Of(bodies[i])) << "size " << sizes[i];
      EXPECT_EQ(d.bytes, static_cast<std::int64_t>(bodies[i].size()));
      EXPECT_EQ(d.dev, 7u);
      EXPECT_EQ(d.ino, static_cast<ino_t>(100 + i));
    }
    EXPECT_TRUE(hasher.TakeAll().empty());
  }
}

// A body dropped before it was sealed (a transfer that failed or was
// interrupted) yields nothing, and the bodies around it are unharmed.
TEST(StreamHasher, AnAbandonedBodyYieldsNoDigest) {
  StreamHasher hasher(1);
  const std::string whole = Body(200000, 'a');
  auto kept = hasher.Open();
  {
    auto dropped = hasher.Open();
    hasher.Feed(dropped, whole.data(), whole.size());
    hasher.Feed(kept, whole.data(), 100000);
  }
  hasher.Feed(kept, whole.data() + 100000, whole.size() - 100000);
  auto reopened = hasher.Open();
  reopened = hasher.Open();  // replacing a stream abandons the one it held
  hasher.Seal(kept, "kept", 1, 1);
  auto digests = hasher.TakeAll();
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0].path, "kept");
  EXPECT_EQ(digests[0].sha256, Sha256Of(whole));
}

}  // namespace
}  // namespace getter::testing
