#pragma once
// One windowed application per user and configuration folder: the first start holds a lock in the
// private temporary folder and listens on a socket beside it; a later start asks it to raise its
// window, waits for the answer and ends. Correctness never rests on this: a second process of
// another kind (vlm-invoke, another session, another computer) still meets the locks of the data.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vlm::platform {

// What a start does when another holds the claim: hands over to it, or (a start driven by a test
// harness) runs beside it without a claim.
enum class LaterStart { hand_over, run_beside };

class InstanceClaim {
 public:
  InstanceClaim(InstanceClaim&&) noexcept;
  InstanceClaim& operator=(InstanceClaim&&) noexcept;
  ~InstanceClaim();

  // From now on each later start runs `raise` on a thread of the claim's own and is then told it
  // was heard. Later starts that came before wait until this is called.
  void serve(std::function<void()> raise);

  struct State;

 private:
  friend std::expected<std::optional<InstanceClaim>, std::string> claim_or_hand_over(const std::filesystem::path&,
                                                                                     enum LaterStart);
  explicit InstanceClaim(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The first start of the configuration folder gets the claim. A later start hands over to it and
// gets nothing once the first has raised its window (or, to run beside it, gets nothing at once).
// The error when neither was possible (the first one does not answer, or the folder for the lock
// cannot be had).
std::expected<std::optional<InstanceClaim>, std::string> claim_or_hand_over(const std::filesystem::path& config_dir,
                                                                            LaterStart later);

}  // namespace vlm::platform
