// The store contract, run on both implementations: the SQLite file and a PostgreSQL database.
// Then what only a shared database has: several services on it, a newer schema, a server that
// goes away and comes back.

#include <qvknowledge/sqlite_triplet_store.hpp>
#include <qvpostgres/postgres_stores.hpp>
#include <qvusersession/usersession_service.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "pg_test_server.hpp"

namespace {

using QV::TripletStore;
using Rows = std::vector<std::vector<std::string>>;
using Strings = std::vector<std::string>;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(20);

enum class Backend { Sqlite, Postgres };

// Where a test's stores live; a second store on the same place sees the same data.
class Place {
 public:
  explicit Place(Backend backend) : backend_(backend) {
    if (backend == Backend::Postgres) {
      database_ = std::make_unique<pgtest::TestDatabase>();
    } else {
      char pattern[] = "/tmp/qv-store-XXXXXX";
      dir_ = mkdtemp(pattern);
    }
  }
  ~Place() {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  std::shared_ptr<QV::PostgresDatabase> open() {
    return QV::PostgresDatabase::open(database_->uri());
  }
  std::shared_ptr<TripletStore> triplets() {
    if (backend_ == Backend::Postgres) {
      return QV::makePostgresTripletStore(open());
    }
    return std::make_shared<QV::SqliteTripletStore>(dir_ + "/knowledge.db");
  }
  std::unique_ptr<QV::UserSessionService> users() {
    if (backend_ == Backend::Postgres) {
      return std::make_unique<QV::UserSessionService>(QV::makePostgresUserStore(open()));
    }
    return std::make_unique<QV::UserSessionService>(dir_ + "/knowledge.db.users");
  }
  const pgtest::TestDatabase& database() const { return *database_; }

 private:
  Backend backend_;
  std::string dir_;
  std::unique_ptr<pgtest::TestDatabase> database_;
};

class StoreContract : public testing::TestWithParam<Backend> {
 protected:
  Place place{GetParam()};
};

std::string backendName(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract,
                         testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

TEST_P(StoreContract, ObjectsUnderAKeyComeOldestFirstWhateverTheirBytes) {
  auto store = place.triplets();
  store->add("d", "s", "p", "zeta");
  store->add("d", "s", "p", "alpha");
  store->add("d", "s", "p", "mu");
  store->add("d", "s", "p", "alpha");  // already there: changes nothing
  EXPECT_THAT(store->getObject("d", "s", "p"), ElementsAre("zeta", "alpha", "mu"));
  EXPECT_THAT(store->getObject("d", "s", "other"), ElementsAre());
}

TEST_P(StoreContract, ValuesAreBytesComparedExactly) {
  auto store = place.triplets();
  const std::string nul("a\0b", 3);
  const std::string notUtf8("\xff\xfe\x80", 3);
  const std::string large(100 * 1024, 'x');
  store->update(nul, notUtf8, "p", large);
  store->update("a", notUtf8, "p", nul);
  EXPECT_THAT(store->getObject(nul, notUtf8, "p"), ElementsAre(large));
  EXPECT_THAT(store->getObject("a", notUtf8, "p"), ElementsAre(nul));
  EXPECT_TRUE(store->contains(nul, notUtf8, "p", large));
  EXPECT_FALSE(store->contains(nul, notUtf8, "p", large + "y"));
  EXPECT_THAT(store->getObject("A", notUtf8, "p"), ElementsAre());
  EXPECT_THAT(store->getObject(std::string("a\0c", 3), notUtf8, "p"), ElementsAre());
}

TEST_P(StoreContract, WildcardsMatchAnythingOnlyWhereTheyAreAllowed) {
  auto store = place.triplets();
  store->addMany({{"d", "1", "name", "Ada"},
                  {"d", "2", "name", "Bob"},
                  {"e", "1", "age", "36"},
                  {"?", "?", "?", "?"},
                  {"*", "*", "*", "*"}});
  // "?" in subject, predicate and object of contains; a literal in the domain.
  EXPECT_TRUE(store->contains("d", "?", "name", "Bob"));
  EXPECT_TRUE(store->contains("e", "?", "?", "?"));
  EXPECT_FALSE(store->contains("d", "?", "age", "?"));
  EXPECT_TRUE(store->contains("?", "1", "?", "?") == false);
  EXPECT_TRUE(store->contains("?", "?", "?", "?"));  // the literal "?" domain row
  // "*" anywhere in queryTriplet, rows oldest first.
  EXPECT_EQ(store->queryTriplet("*", "1", "*", "*"),
            (Rows{{"d", "1", "name", "Ada"}, {"e", "1", "age", "36"}}));
  EXPECT_EQ(store->queryTriplet("d", "*", "name", "Bob"), (Rows{{"d", "2", "name", "Bob"}}));
  EXPECT_EQ(store->queryTriplet("*", "*", "*", "*").size(), 5u);
  // "?" is literal in queryTriplet, "*" literal in contains.
  EXPECT_EQ(store->queryTriplet("?", "*", "*", "*"), (Rows{{"?", "?", "?", "?"}}));
  EXPECT_FALSE(store->contains("d", "*", "name", "Bob"));
}

TEST_P(StoreContract, RemoveTakesWhatMatchesAndRemovingNothingIsFine) {
  auto store = place.triplets();
  store->addMany({{"d", "1", "name", "Ada"}, {"d", "1", "age", "36"}, {"d", "2", "name", "Bob"}});
  store->remove("d", "9", "?", "?");
  store->remove("x", "?", "?", "?");
  EXPECT_EQ(store->queryTriplet("*", "*", "*", "*").size(), 3u);
  store->remove("d", "1", "?", "?");
  EXPECT_EQ(store->queryTriplet("*", "*", "*", "*"), (Rows{{"d", "2", "name", "Bob"}}));
  store->remove("d", "?", "name", "Bob");
  EXPECT_TRUE(store->queryTriplet("*", "*", "*", "*").empty());
}

TEST_P(StoreContract, UpdateLeavesOnlyItsObjectEvenWithManyWritersOnOneKey) {
  auto store = place.triplets();
  store->add("d", "s", "p", "old1");
  store->add("d", "s", "p", "old2");
  store->update("d", "s", "p", "new");
  EXPECT_THAT(store->getObject("d", "s", "p"), ElementsAre("new"));

  // Writers through stores of their own, as several daemons would be.
  std::vector<std::shared_ptr<TripletStore>> writers;
  for (int i = 0; i < 4; ++i) {
    writers.push_back(i == 0 ? store : place.triplets());
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        if (i % 5 == 4) {
          writers[w]->add("d", "s", "p", "added" + std::to_string(w));
        }
        writers[w]->update("d", "s", "p", std::to_string(w) + ":" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const Strings last = store->getObject("d", "s", "p");
  ASSERT_EQ(last.size(), 1u) << "an update is not atomic";
  EXPECT_THAT(last[0], HasSubstr(":39"));
}

TEST_P(StoreContract, UserIdsIncreaseAndAreNeverReusedAcrossRestarts) {
  int highest = 0;
  {
    auto users = place.users();
    EXPECT_EQ(users->createUser(), 1);
    EXPECT_EQ(users->createUser(), 2);
    highest = users->createUser();
    EXPECT_TRUE(users->deleteUsers({highest}));
  }
  auto users = place.users();
  EXPECT_GT(users->createUser(), highest);
  EXPECT_EQ(users->users(), (std::vector<int>{1, 2, highest + 1}));
}

TEST_P(StoreContract, DeletingUsersIsAllOrNothingAndTakesTheFocusFirst) {
  auto users = place.users();
  const int a = users->createUser();
  const int b = users->createUser();
  EXPECT_FALSE(users->deleteUsers({a, 99}));
  EXPECT_FALSE(users->deleteUsers({a, a}));
  EXPECT_EQ(users->users(), (std::vector<int>{a, b}));

  EXPECT_FALSE(users->setFocusedUser(99));
  EXPECT_TRUE(users->setFocusedUser(b));
  EXPECT_EQ(users->getFocusedUser(), b);

  std::vector<std::string> heard;  // the subscribers are direct: the test thread writes alone
  (void)users->focusChanged.connect([&](int id) { heard.push_back("focus " + std::to_string(id)); },
                                    ka::MetaCallType::Direct);
  (void)users->deletedUsers.connect(
      [&](std::vector<int> ids) { heard.push_back("deleted " + std::to_string(ids.size())); },
      ka::MetaCallType::Direct);
  EXPECT_TRUE(users->deleteUsers({b, a}));
  EXPECT_THAT(heard, ElementsAre("focus -1", "deleted 2"));
  EXPECT_EQ(users->getFocusedUser(), -1);
  EXPECT_FALSE(users->doesUserExist(a));
}

// --- only a shared database ----------------------------------------------------------------

// Collects what a service announces, for a test to wait on.
class Heard {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(what));
    changed_.notify_all();
  }
  // Everything heard once `count` items are there, or what there is after the time limit.
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return items_.size() >= count; });
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
};

std::string ids(const std::vector<int>& values) {
  std::string out;
  for (int v : values) {
    out += (out.empty() ? "" : ",") + std::to_string(v);
  }
  return out;
}

TEST(SharedDatabase, EachServiceHearsOfTheOthersUsersAndKeepsItsOwnFocus) {
  pgtest::TestDatabase database;
  Heard heardByB;  // outlives the services, whose threads deliver to it
  QV::UserSessionService a(QV::makePostgresUserStore(QV::PostgresDatabase::open(database.uri())));
  QV::UserSessionService b(QV::makePostgresUserStore(QV::PostgresDatabase::open(database.uri())));
  (void)b.createdUsers.connect([&](std::vector<int> v) { heardByB.add("created " + ids(v)); });
  (void)b.deletedUsers.connect([&](std::vector<int> v) { heardByB.add("deleted " + ids(v)); });
  (void)b.focusChanged.connect([&](int id) { heardByB.add("focus " + std::to_string(id)); });

  const int first = a.createUser();
  const int second = b.createUser();
  EXPECT_NE(first, second);
  EXPECT_TRUE(b.doesUserExist(first));
  EXPECT_TRUE(a.doesUserExist(second));

  // Its own creation at once, a's once the feed brings it: in either order.
  EXPECT_THAT(heardByB.waitFor(2),
              testing::UnorderedElementsAre("created " + std::to_string(first),
                                            "created " + std::to_string(second)));

  ASSERT_TRUE(a.setFocusedUser(first));
  ASSERT_TRUE(b.setFocusedUser(first));
  EXPECT_EQ(a.getFocusedUser(), first);
  ASSERT_TRUE(a.setFocusedUser(second));
  EXPECT_EQ(b.getFocusedUser(), first) << "the focus is each service's own";

  ASSERT_TRUE(a.deleteUsers({first}));
  // Then a's deletion of the user b is focused on: the focus goes first.
  const auto heard = heardByB.waitFor(5);
  ASSERT_EQ(heard.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(heard.begin() + 2, heard.end()),
              ElementsAre("focus " + std::to_string(first), "focus -1",
                          "deleted " + std::to_string(first)));
  EXPECT_EQ(b.getFocusedUser(), -1);
  EXPECT_EQ(a.getFocusedUser(), second);
}

TEST(SharedDatabase, ConcurrentCreatorsGetDistinctIds) {
  pgtest::TestDatabase database;
  std::vector<std::unique_ptr<QV::UserSessionService>> services;
  for (int i = 0; i < 3; ++i) {
    services.push_back(std::make_unique<QV::UserSessionService>(
        QV::makePostgresUserStore(QV::PostgresDatabase::open(database.uri()))));
  }
  std::mutex mutex;
  std::vector<int> created;
  std::vector<std::thread> threads;
  for (auto& service : services) {
    threads.emplace_back([&, s = service.get()] {
      for (int i = 0; i < 20; ++i) {
        const int id = s->createUser();
        std::lock_guard lock(mutex);
        created.push_back(id);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::sort(created.begin(), created.end());
  EXPECT_EQ(std::adjacent_find(created.begin(), created.end()), created.end());
  EXPECT_EQ(services[0]->users(), created);
}

TEST(SharedDatabase, ASchemaNewerThanThisBuildIsRefusedNamingBothVersions) {
  pgtest::TestDatabase database;
  { QV::PostgresDatabase::open(database.uri()); }
  database.exec("INSERT INTO qv_schema_migrations (version) VALUES (99)");
  try {
    QV::PostgresDatabase::open(database.uri());
    FAIL() << "opened a newer schema";
  } catch (const QV::PostgresError& e) {
    EXPECT_THAT(e.what(), HasSubstr("schema version 99, newer than version 1"));
  }
}

TEST(SharedDatabase, APasswordInTheConnectionStringIsRefusedWithoutEchoingIt) {
  try {
    QV::PostgresDatabase::open("postgresql://qv:hunter2@localhost/qv");
    FAIL() << "accepted a password on the command line";
  } catch (const QV::PostgresError& e) {
    EXPECT_THAT(e.what(), HasSubstr("PGPASSWORD"));
    EXPECT_THAT(e.what(), testing::Not(HasSubstr("hunter2")));
  }
}

TEST(SharedDatabase, CallsFailAtOnceWhileTheServerIsGoneAndSucceedOnceItIsBack) {
  pgtest::PrivateServer server;
  auto database = QV::PostgresDatabase::open(server.uri());
  auto store = QV::makePostgresTripletStore(database);
  QV::UserSessionService users(QV::makePostgresUserStore(database));
  store->update("d", "1", "name", "Ada");
  const int user = users.createUser();

  server.halt();
  // The first call may be the one to find out; from then on every call fails at once.
  EXPECT_THROW(store->getObject("d", "1", "name"), QV::KnowledgeStoreError);
  const auto before = std::chrono::steady_clock::now();
  try {
    store->getObject("d", "1", "name");
    FAIL() << "a call succeeded without a server";
  } catch (const QV::KnowledgeStoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("unreachable"));
  }
  EXPECT_THROW(users.createUser(), QV::UserSessionError);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

  server.start();
  const auto limit = std::chrono::steady_clock::now() + kWait;
  Strings objects;
  while (std::chrono::steady_clock::now() < limit) {
    try {
      objects = store->getObject("d", "1", "name");
      break;
    } catch (const QV::KnowledgeStoreError&) {
      std::this_thread::yield();
    }
  }
  EXPECT_THAT(objects, ElementsAre("Ada")) << "the store did not come back";
  EXPECT_TRUE(users.doesUserExist(user));
  EXPECT_GT(users.createUser(), user);
}

}  // namespace
