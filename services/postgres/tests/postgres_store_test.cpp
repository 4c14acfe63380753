// What only a shared database has: several services on it, a newer schema, a server that goes
// away and comes back. What every store answers alike: services/storage/tests.

#include <qvpostgres/postgres_stores.hpp>
#include <qvusersession/usersession_service.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pg_test_server.hpp"

namespace {

using QV::TripletStore;
using Strings = std::vector<std::string>;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(20);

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
    EXPECT_THAT(e.what(), HasSubstr("schema version 99, newer than version 2"));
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
