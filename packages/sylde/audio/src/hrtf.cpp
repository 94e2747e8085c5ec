/*
 * Adapts the brenn HRTF library to the HrtfRenderers and SeatRenderer interfaces, so callers
 * handle string errors and owned pointers instead of library types. A loaded set is moved into a
 * BrennHrtf, which builds a separate renderer for a seat on request. Audio then passes straight
 * through that renderer, whose state lives in its own wrapper.
 */
#include "sylde/audio/hrtf.hpp"

#include "brenn/reader.hpp"
#include "brenn/render.hpp"
#include "brenn/seats.hpp"

namespace sylde {

namespace {

class BrennSeatRenderer final : public SeatRenderer {
  public:
    explicit BrennSeatRenderer(brenn::VoiceRenderer renderer) : renderer_(std::move(renderer)) {}
    std::expected<void, std::string> render(std::span<const float> input, std::span<float> left,
                                            std::span<float> right) override {
        auto done = renderer_.render(input, left, right);
        if (!done) return std::unexpected(done.error().text());
        return {};
    }

  private:
    brenn::VoiceRenderer renderer_;
};

class BrennHrtf final : public HrtfRenderers {
  public:
    explicit BrennHrtf(brenn::HrtfSet set) : set_(std::move(set)) {}
    std::expected<std::unique_ptr<SeatRenderer>, std::string> build_voice_renderer(
        std::uint64_t seat) override {
        auto renderer = brenn::build_voice_renderer(set_, seat);
        // The library's result is tested for presence alone, so the caller gets this fixed text.
        if (!renderer) return std::unexpected(std::string("no renderer for seat"));
        return std::make_unique<BrennSeatRenderer>(std::move(*renderer));
    }

  private:
    brenn::HrtfSet set_;
};

}  // namespace

std::unique_ptr<HrtfRenderers> hrtf_renderers(brenn::HrtfSet set) {
    return std::make_unique<BrennHrtf>(std::move(set));
}

std::expected<std::unique_ptr<HrtfRenderers>, std::string> load_builtin_hrtf() {
    auto set = brenn::load_hrtf_set();
    // A failed load hands the library's message on and creates no renderer factory.
    if (!set) return std::unexpected(set.error().text());
    return hrtf_renderers(std::move(*set));
}

}  // namespace sylde
