// The item run: plan reuse and replanning, key files, segment counting, and
// what pause, restart and failures do while a run is under way.
#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "EngineFakes.h"
#include "downloads/DownloadRules.h"

namespace fs = std::filesystem;
using namespace enginetest;

namespace {

const std::string kPage = "https://site.example/watch/1";
const std::string kCand = kPage + "/v.m3u8";

struct RunFixture {
  Harness h;
  std::string id;
  RunFixture() {
    h.env.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});
    h.open();
    h.runMain();
  }
  void startWith(const DLPlan& plan) {
    h.planner.plans[kCand] = plan;
    h.dm->start({kCand}, "t", kPage);
    id = h.idOf(kPage);
  }
  fs::path file(const std::string& name) { return h.dm->folder(id) / name; }
};

// A first run stores four segments, then the page is started again and the
// planner answers with another plan: the folder is kept or emptied.
TEST(Run, ReplanKeepsTheFolderOnlyWhenThePlanStillMatches) {
  struct Case {
    const char* name;
    int segments;
    double duration;  // of the new plan, old one is 4 x 6.0 = 24.0
    bool keeps;
  };
  const Case cases[] = {
      {"same", 4, 24.0, true},
      {"exactly 2.0 s longer", 4, 26.0, true},
      {"more than 2.0 s shorter", 4, 21.99, false},
      {"other segment count", 5, 24.0, false},
  };
  for (const auto& c : cases) {
    RunFixture f;
    f.startWith(makePlan("https://cdn/a", 4));
    f.h.settle();
    auto first = f.h.queue.forItem(f.id).at(0);
    f.h.deliver(first, 0);
    f.h.deliver(first, 1);

    DLPlan next = makePlan("https://cdn/a", c.segments, c.duration / c.segments);
    f.h.planner.plans[kCand] = next;
    EXPECT_EQ(f.h.dm->start({kCand}, "t", kPage), StartResult::resumed);
    f.h.settle();
    EXPECT_EQ(f.h.planner.chooseCalls.size(), 2u) << c.name;  // needsReplan asks again
    auto second = f.h.queue.forItem(f.id).back();
    EXPECT_EQ(fs::exists(f.file("seg00000.ts")), c.keeps) << c.name;
    EXPECT_EQ(second.entries.size(), static_cast<size_t>(c.keeps ? 2 : c.segments)) << c.name;
    EXPECT_EQ(f.h.get(f.id).completed, c.keeps ? 2 : 0) << c.name;
    EXPECT_EQ(f.h.get(f.id).needsReplan, false);
    EXPECT_EQ(*f.h.dm->loadPlan(f.id), next);
  }
}

TEST(Run, StoredPlanIsReusedAndTheDiskDecidesWhatIsMissing) {
  RunFixture f;
  f.startWith(makePlan("https://cdn/a", 3, 6.0, /*keys=*/1));
  f.h.settle();
  auto first = f.h.queue.forItem(f.id).at(0);
  EXPECT_FALSE(first.fix);  // key files: no sync-byte clean-up
  ASSERT_EQ(f.h.planner.fetchCalls.size(), 1u);
  EXPECT_TRUE(fs::exists(f.file("key0.bin")));
  f.h.deliver(first, 0);
  plat::writeAtomic(f.file("seg00001.ts"), "");  // a zero-byte file counts as missing
  auto planBefore = fs::last_write_time(f.file("plan.json"));

  f.h.dm->pause(f.id);
  f.h.dm->resume(f.id);
  f.h.settle();
  EXPECT_EQ(f.h.planner.chooseCalls.size(), 1u);   // no playlist request
  EXPECT_EQ(f.h.planner.fetchCalls.size(), 1u);    // the key is on disk
  EXPECT_EQ(fs::last_write_time(f.file("plan.json")), planBefore);
  auto second = f.h.queue.forItem(f.id).back();
  ASSERT_EQ(second.entries.size(), 2u);
  EXPECT_EQ(second.entries[0].local, "seg00001.ts");

  // An emptied key file is fetched again.
  plat::writeAtomic(f.file("key0.bin"), "");
  f.h.dm->pause(f.id);
  f.h.dm->resume(f.id);
  f.h.settle();
  EXPECT_EQ(f.h.planner.fetchCalls.size(), 2u);
}

// Key and init files: each address is fetched once, the distinct ones side by
// side (all fetches are under way before any ends). A plan stored by an older
// version names one key under several files: they get copies, no second fetch.
TEST(Run, EachAuxAddressIsFetchedOnceAndTheDistinctOnesTogether) {
  RunFixture f;
  DLPlan plan = makePlan("https://cdn/a", 3, 6.0);
  plan.aux = {{"https://cdn/k", "key0.bin"},
              {"https://cdn/k", "key1.bin"},
              {"https://cdn/init.mp4#bytes=0-99", "init0.mp4"},
              {"https://cdn/k2", "key2.bin"},
              {"https://cdn/k", "key3.bin"}};
  f.startWith(plan);
  f.h.runMain();
  EXPECT_EQ(f.h.jobs.size(), 1u);  // the planner
  f.h.runOne(f.h.jobs);
  f.h.runMain();
  EXPECT_EQ(f.h.jobs.size(), 3u);  // three distinct addresses, all started
  f.h.settle();
  EXPECT_EQ(f.h.planner.fetchCalls,
            (std::vector<std::string>{"https://cdn/k", "https://cdn/init.mp4#bytes=0-99", "https://cdn/k2"}));
  for (const char* name : {"key0.bin", "key1.bin", "key3.bin"})
    EXPECT_EQ(plat::readFile(f.file(name)).value_or(""), "KEY:https://cdn/k") << name;
  EXPECT_EQ(plat::readFile(f.file("key2.bin")).value_or(""), "KEY:https://cdn/k2");
  EXPECT_EQ(f.h.status(f.id), DLStatus::downloading);
  ASSERT_EQ(f.h.queue.forItem(f.id).size(), 1u);

  // Some files gone: one with an address still on disk is copied from there,
  // the other is fetched.
  fs::remove(f.file("key1.bin"));
  fs::remove(f.file("key2.bin"));
  f.h.dm->pause(f.id);
  f.h.dm->resume(f.id);
  f.h.settle();
  EXPECT_EQ(f.h.planner.fetchCalls.size(), 4u);
  EXPECT_EQ(f.h.planner.fetchCalls.back(), "https://cdn/k2");
  EXPECT_EQ(plat::readFile(f.file("key1.bin")).value_or(""), "KEY:https://cdn/k");

  // A failed fetch fails the item once all have ended, with that fetch's message.
  fs::remove(f.file("key0.bin"));
  fs::remove(f.file("key1.bin"));
  fs::remove(f.file("key2.bin"));
  fs::remove(f.file("key3.bin"));
  f.h.planner.fetchErrors["https://cdn/k2"] = std::make_exception_ptr(DLError(dltext::Text::serverError, {"500"}));
  f.h.dm->pause(f.id);
  f.h.dm->resume(f.id);
  f.h.settle();
  EXPECT_EQ(f.h.status(f.id), DLStatus::failed);
  EXPECT_EQ(said(f.h.get(f.id)), "Server error HTTP 500");
}

// A key for every segment (a rotating key): eight fetches at a time, each
// address once, the next one starting as one ends.
TEST(Run, RotatingKeysAreFetchedEightAtATime) {
  RunFixture f;
  DLPlan rotating = makePlan("https://cdn/r", 20, 6.0);
  for (int k = 0; k < 20; ++k)
    rotating.aux.push_back({"https://cdn/r/k" + std::to_string(k), "key" + std::to_string(k) + ".bin"});
  f.startWith(rotating);
  f.h.runMain();
  f.h.runOne(f.h.jobs);  // the planner
  f.h.runMain();
  EXPECT_EQ(f.h.jobs.size(), 8u);
  f.h.runOne(f.h.jobs);
  f.h.runMain();
  EXPECT_EQ(f.h.jobs.size(), 8u);  // one ended, the next one started
  f.h.settle();
  EXPECT_EQ(f.h.planner.fetchCalls.size(), 20u);
  EXPECT_EQ(f.h.status(f.id), DLStatus::downloading);
}

// A restart whose plan matches but names the key at a new address: the key is
// fetched again, and the segments already on disk stay only when it still
// holds the same bytes (they were encrypted with the old one).
TEST(Run, RotatedKeyIsFetchedAgainAndOtherBytesDropTheKeptSegments) {
  struct Case {
    const char* name;
    bool sameBytes;
    bool firstFetchFails;  // the new key comes only with the resume after that
  };
  const Case cases[] = {
      {"new address, same bytes", true, false},
      {"new address, other bytes", false, false},
      {"other bytes, fetched after a failed try", false, true},
  };
  for (const auto& c : cases) {
    RunFixture f;
    DLPlan plan = makePlan("https://cdn/a", 2, 6.0, 1);
    f.startWith(plan);
    f.h.settle();
    f.h.deliver(f.h.queue.forItem(f.id).at(0), 0);
    const std::string rotated = "https://cdn/a/key-rotated";
    plan.aux[0].remote = rotated;
    f.h.planner.plans[kCand] = plan;
    f.h.planner.bodies[rotated] = c.sameBytes ? "KEY:https://cdn/a/key0" : "NEWKEY";
    if (c.firstFetchFails)
      f.h.planner.fetchErrors[rotated] = std::make_exception_ptr(NetError(plat::HttpErrorCode::TimedOut, "t"));
    f.h.dm->start({kCand}, "t", kPage);
    f.h.settle();
    if (c.firstFetchFails) {
      ASSERT_EQ(f.h.status(f.id), DLStatus::failed) << c.name;
      f.h.planner.fetchErrors.clear();
      f.h.dm->resume(f.id);
      f.h.settle();
    }
    ASSERT_EQ(f.h.planner.fetchCalls.back(), rotated) << c.name;
    EXPECT_EQ(*plat::readFile(f.file("key0.bin")), f.h.planner.bodies[rotated]) << c.name;
    auto again = f.h.queue.forItem(f.id).back();
    EXPECT_EQ(again.entries.size(), c.sameBytes ? 1u : 2u) << c.name;
    EXPECT_EQ(f.h.get(f.id).completed, c.sameBytes ? 1 : 0) << c.name;
    EXPECT_EQ(fs::exists(f.file("seg00000.ts")), c.sameBytes) << c.name;
    for (const auto& e : fs::directory_iterator(f.h.dm->folder(f.id)))
      EXPECT_NE(e.path().filename().string().front(), '.') << c.name << " " << e.path();
  }
}

TEST(Run, EverythingPresentFinishesWithoutTransfers) {
  RunFixture f;
  f.startWith(makePlan("https://cdn/a", 2));
  f.h.settle();
  auto call = f.h.queue.forItem(f.id).at(0);
  plat::writeAtomic(f.file("seg00000.ts"), "x");
  plat::writeAtomic(f.file("seg00001.ts"), "x");
  size_t cancels = f.h.queue.cancelled.size(), enqueues = f.h.queue.enqueued.size();
  f.h.dm->pause(f.id);
  f.h.dm->resume(f.id);
  f.h.settle();
  EXPECT_EQ(f.h.status(f.id), DLStatus::done);
  EXPECT_EQ(f.h.queue.enqueued.size(), enqueues);
  EXPECT_EQ(f.h.queue.cancelled.size(), cancels + 1);  // the pause; none from the run
}

TEST(Run, EmptyCandidateListPlansTheSourceAddress) {
  RunFixture f;
  f.startWith(makePlan("https://cdn/a", 1));
  f.h.settle();
  f.h.planner.plans.clear();
  f.h.planner.plans[makePlan("https://cdn/a", 1).playlistURL] = makePlan("https://cdn/a", 1);
  f.h.dm->start({}, "t", kPage);
  f.h.settle();
  ASSERT_EQ(f.h.planner.chooseCalls.size(), 2u);
  EXPECT_EQ(f.h.planner.chooseCalls[1], std::vector<std::string>{"https://cdn/a/media.m3u8"});
}

TEST(Run, FailuresWhilePlanning) {
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> arrange;
    DLStatus status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"planner error",
       [](RunFixture& f) { f.h.planner.errors[kCand] = std::make_exception_ptr(DLError(dltext::Text::emptyPlaylist)); },
       DLStatus::failed, "Playlist is empty"},
      {"network cancel with the run alive",
       [](RunFixture& f) {
         f.h.planner.errors[kCand] =
             std::make_exception_ptr(NetError(plat::HttpErrorCode::Cancelled, "cancelled"));
       },
       DLStatus::paused, ""},
      {"key fetch fails",
       [](RunFixture& f) {
         f.h.planner.plans[kCand] = makePlan("https://cdn/a", 2, 6.0, 1);
         f.h.planner.fetchErrors["https://cdn/a/key0"] =
             std::make_exception_ptr(NetError(plat::HttpErrorCode::TimedOut, "t"));
       },
       DLStatus::failed, "Network timed out. Click Resume to continue"},
      {"unsafe file name from the planner",
       [](RunFixture& f) {
         auto p = makePlan("https://cdn/a", 2);
         p.segments[1].local = "../../escape.ts";
         f.h.planner.plans[kCand] = p;
       },
       DLStatus::failed, "The download plan is not valid. Click Resume to retry"},
  };
  for (const auto& c : cases) {
    RunFixture f;
    f.h.planner.plans[kCand] = makePlan("https://cdn/a", 2);
    c.arrange(f);
    f.h.dm->start({kCand}, "t", kPage);
    f.id = f.h.idOf(kPage);
    f.h.settle();
    auto it = f.h.get(f.id);
    EXPECT_EQ(it.status, c.status) << c.name;
    EXPECT_EQ(said(it), c.error) << c.name;
    EXPECT_EQ(it.total, 0) << c.name;
    EXPECT_TRUE(f.h.queue.forItem(f.id).empty()) << c.name;
    EXPECT_FALSE(f.h.dm->isPlanning(f.id)) << c.name;
    EXPECT_FALSE(fs::exists(f.h.root().parent_path() / "escape.ts"));
  }

  // After a failed key fetch, resuming asks the planner again and fetches the key.
  RunFixture f;
  f.h.planner.plans[kCand] = makePlan("https://cdn/a", 2, 6.0, 1);
  f.h.planner.fetchErrors["https://cdn/a/key0"] = std::make_exception_ptr(DLError(dltext::Text::keyAddress, {}, true));
  f.startWith(makePlan("https://cdn/a", 2, 6.0, 1));
  f.h.settle();
  ASSERT_EQ(f.h.status(f.id), DLStatus::failed);
  f.h.planner.fetchErrors.clear();
  f.h.dm->resume(f.id);
  f.h.settle();
  EXPECT_EQ(f.h.planner.chooseCalls.size(), 2u);
  EXPECT_EQ(f.h.planner.fetchCalls.size(), 2u);
  EXPECT_EQ(f.h.status(f.id), DLStatus::downloading);
}

// A planning failure that trying again cannot mend (not a playlist) is marked
// on the item and in "index.json"; one that may mend is not. Resuming and
// adding the page again clear the mark with the error.
TEST(Run, AFailureARetryCannotMendIsMarkedAndClearedWithItsError) {
  struct Case {
    const char* name;
    DLError error;
    bool retryable;
  };
  const Case cases[] = {
      {"not a playlist", DLError::permanent(dltext::Text::notAPlaylist), false},
      {"a playlist over its cap", DLError::permanent(dltext::Text::playlistTooLarge, {"16777216"}, true), false},
      {"server busy", DLError(dltext::Text::serverErrorRetryLater, {"503"}), true},
  };
  for (const auto& c : cases) {
    for (const char* clear : {"resume", "resumeAll", "add again"}) {
      RunFixture f;
      f.h.planner.errors[kCand] = std::make_exception_ptr(c.error);
      f.h.dm->start({kCand}, "t", kPage);
      f.id = f.h.idOf(kPage);
      f.h.settle();
      ASSERT_EQ(f.h.status(f.id), DLStatus::failed) << c.name;
      ASSERT_TRUE(f.h.get(f.id).error) << c.name;
      EXPECT_EQ(f.h.get(f.id).error->said, c.error.said) << c.name;
      EXPECT_EQ(f.h.get(f.id).error->retryable, c.retryable) << c.name;
      EXPECT_EQ(decodeIndex(*f.h.indexFile()).at(0).error, f.h.get(f.id).error) << c.name;

      f.h.planner.errors.clear();
      f.h.planner.plans[kCand] = makePlan("https://cdn/a", 2);
      if (std::string(clear) == "resume")
        f.h.dm->resume(f.id);
      else if (std::string(clear) == "resumeAll")
        f.h.dm->resumeAll();
      else
        f.h.dm->start({kCand}, "t", kPage);
      EXPECT_FALSE(f.h.get(f.id).error) << c.name << " " << clear;
    }
  }
}

TEST(Run, NonFiniteDurationNeverReachesTheLibrary) {
  RunFixture f;
  auto plan = makePlan("https://cdn/a", 2);
  plan.duration = std::numeric_limits<double>::infinity();
  f.startWith(plan);
  f.h.settle();
  EXPECT_EQ(f.h.get(f.id).duration, 0.0);
  auto stored = decodeIndex(*f.h.indexFile());
  EXPECT_EQ(stored.at(0).status, DLStatus::downloading);  // still saveable
}

TEST(Run, PauseDuringPlanningLeavesThePausedItemAndFreesTheSlot) {
  RunFixture f;
  f.h.planner.plans["https://other/v"] = makePlan("https://cdn/o", 1);
  f.h.planner.plans["https://third/v"] = makePlan("https://cdn/t", 1);
  f.startWith(makePlan("https://cdn/a", 2));
  f.h.dm->start({"https://other/v"}, "o", "https://other");
  f.h.dm->start({"https://third/v"}, "t3", "https://third");
  f.h.runMain();  // the runs wait in the planner
  ASSERT_EQ(f.h.jobs.size(), 2u);
  f.h.dm->pause(f.id);
  EXPECT_EQ(f.h.status(f.id), DLStatus::paused);
  EXPECT_EQ(f.h.status(f.h.idOf("https://third")), DLStatus::probing);
  f.h.settle();  // the cancelled planner call returns late
  EXPECT_EQ(f.h.status(f.id), DLStatus::paused);
  EXPECT_TRUE(f.h.queue.forItem(f.id).empty());
  EXPECT_FALSE(f.h.dm->isPlanning(f.id));
}

TEST(Run, RestartDuringPlanningKeepsOnlyTheNewRun) {
  RunFixture f;
  f.startWith(makePlan("https://cdn/a", 2));
  f.h.runMain();
  ASSERT_EQ(f.h.jobs.size(), 1u);
  f.h.dm->start({kCand}, "t", kPage);  // restart while the first run plans
  f.h.runMain();
  // The old run's planner call ends (cancelled); the item stays with the new run.
  auto oldJob = std::move(f.h.jobs.front());
  f.h.jobs.pop_front();
  oldJob();
  f.h.runMain();
  EXPECT_EQ(f.h.status(f.id), DLStatus::probing);
  EXPECT_TRUE(f.h.dm->isPlanning(f.id));
  f.h.settle();
  EXPECT_EQ(f.h.status(f.id), DLStatus::downloading);
  EXPECT_EQ(f.h.queue.forItem(f.id).size(), 1u);
  EXPECT_EQ(f.h.dm->activeCount(), 1);
}

TEST(Run, ResumeOfARunningItemNeverLeavesTwoRuns) {
  RunFixture f;
  f.startWith(makePlan("https://cdn/a", 3));
  f.h.runMain();
  ASSERT_EQ(f.h.jobs.size(), 1u);
  f.h.dm->resume(f.id);  // while probing
  f.h.settle();
  EXPECT_EQ(f.h.queue.forItem(f.id).size(), 1u);
  auto first = f.h.queue.forItem(f.id).at(0);

  size_t cancels = f.h.queue.cancelled.size();
  f.h.dm->resume(f.id);  // while downloading
  EXPECT_EQ(f.h.queue.cancelled.size(), cancels + 1);
  f.h.settle();
  auto calls = f.h.queue.forItem(f.id);
  ASSERT_EQ(calls.size(), 2u);
  // Reports of the first run no longer count.
  f.h.deliver(first, 0);
  EXPECT_EQ(f.h.get(f.id).completed, 0);
  f.h.deliver(calls[1], 0);
  EXPECT_EQ(f.h.get(f.id).completed, 1);
}

TEST(Run, AFailureWhileTheRunWaitsForCancellationQueuesNothing) {
  RunFixture f;
  f.startWith(makePlan("https://cdn/a", 3));
  f.h.queue.holdCancels = true;
  f.h.settle();
  ASSERT_EQ(f.h.queue.heldCancels.size(), 1u);  // the run waits for the old transfers to end
  ASSERT_EQ(f.h.status(f.id), DLStatus::downloading);
  f.h.dm->pause(f.id);
  f.h.dm->resume(f.id);
  f.h.queue.holdCancels = false;
  auto held = std::move(f.h.queue.heldCancels);
  f.h.settle();
  for (auto& done : held) done();
  f.h.settle();
  EXPECT_EQ(f.h.queue.forItem(f.id).size(), 1u);  // only the newest run queued
  EXPECT_EQ(f.h.status(f.id), DLStatus::downloading);
}

TEST(Run, ItemDeletedBeforeItsRunStartsOnlyFreesTheSlot) {
  RunFixture f;
  f.h.planner.plans["https://b/v"] = makePlan("https://cdn/b", 1);
  f.startWith(makePlan("https://cdn/a", 1));
  f.h.dm->deleteItem(f.id);
  f.h.dm->start({"https://b/v"}, "b", "https://b");
  f.h.settle();
  EXPECT_TRUE(f.h.planner.chooseCalls.size() == 1u);
  EXPECT_EQ(f.h.status(f.h.idOf("https://b")), DLStatus::downloading);
  EXPECT_FALSE(fs::exists(f.h.dm->folder(f.id)));
}

}  // namespace
