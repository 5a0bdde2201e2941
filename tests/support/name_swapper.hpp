#pragma once
// Two names of one folder exchanged (renameat2 RENAME_EXCHANGE) by a thread of its own as fast as
// the system lets it, as another user who can write the folder would swap a file or a folder with
// a link while it is read: at every moment each name is there, one object or the other.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace vlm::testing {

class NameSwapper {
 public:
  // Returns once the first exchange is done (or has failed), so reads after it meet the swapping.
  NameSwapper(const std::filesystem::path& folder, std::string name, std::string other);
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;
  ~NameSwapper();

  struct Result {
    long exchanges = 0;
    int error = 0;  // errno of a failed exchange, which ended the swapping; 0 when none failed
  };
  // Stops and puts both names back where they began.
  Result stop();

 private:
  bool exchange() const;
  void run();

  int folder_;
  std::string name_;
  std::string other_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> exchanges_{0};
  std::atomic<int> error_{0};
  std::thread thread_;
};

}  // namespace vlm::testing
