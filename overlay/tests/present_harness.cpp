// present-harness: a small Vulkan program that the overlay layer's tests run as the game.
// It opens xcb windows (under Xvfb), makes a swapchain on each, clears every image to a
// known colour and presents, in the ways a test asks for. Commands, one per stdin line:
//   frames N        acquire, clear and present N frames (every swapchain in one present)
//   dump FILE       write the first window's pixels (xcb GetImage, BGRX rows) to FILE
//   recreate        make the swapchains anew (the old one as oldSwapchain)
//   bad-index       present once with an image index outside the first swapchain
//   await-hud N     present until the first window shows anything but the clear colour
//                   (at most N frames; "ok <frames>" or "timeout")
//   await-clear N   present until it shows only the clear colour again
//   run CMD         run a shell command (between frames)
//   shutdown        destroy everything: swapchains, surfaces, device, instance, windows
//   init            create it all anew (after shutdown)
//   idle MS         keep running MS milliseconds without Vulkan
//   threads         "ok threads N": the process's thread count
//   quit
// Options: --size WxH, --images N (minImageCount), --waits 0|1 (semaphores on the
// present), --swapchains 1|2, --no-colour-usage (images only transfer destinations),
// --clear R,G,B (0..255). Each command answers one stdout line: "ok", or "present N: R"
// with the first VkResult other than success, or "error: ...".

#include <xcb/xcb.h>
// The xcb types first: the Vulkan xcb header uses them.
#include <vulkan/vulkan.h>
#include <vulkan/vulkan_xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives a set of Vulkan swapchains on xcb windows from text commands and reports how each went.
// main fills the options, calls init, then loops over stdin, where most commands lead to
// present_frame or to pixels, which reads the first window back from the X server. All windows
// share one queue, command buffer and fence, so each frame is finished before the next begins.
// shutdown destroys everything in dependency order and returns the harness to an empty state that
// keeps its options, so init can run again. Setup failures end the process, while present results
// go back to the caller as text.
struct Options {
    uint32_t width = 640;
    uint32_t height = 360;
    uint32_t images = 3;
    int waits = 1;
    int swapchains = 1;
    bool colour_usage = true;
    float clear[3] = {32 / 255.0f, 64 / 255.0f, 96 / 255.0f};
};

// Writes to stdout because the reader of the answers is waiting there. std::exit does not unwind
// main, so shutdown does not run and the handles go with the process.
[[noreturn]] void die(const std::string& what) {
    std::printf("error: %s\n", what.c_str());
    std::fflush(stdout);
    std::exit(1);
}
// Anything but VK_SUCCESS is fatal here, positive codes such as VK_SUBOPTIMAL_KHR included. That
// is why acquire and present results are handled separately and do not pass through this.
void check(VkResult r, const char* what) {
    if (r != VK_SUCCESS) die(std::string(what) + " " + std::to_string(r));
}

// The images belong to the swapchain: they are not destroyed one by one, and the list is fetched
// again whenever the swapchain is replaced.
struct Window {
    xcb_window_t window = 0;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    std::vector<VkImage> images;
};

// Holds raw handles and has no destructor, so shutdown must be called to release them, and a copy
// would refer to the same objects.
struct Harness {
    Options o;
    xcb_connection_t* xcb = nullptr;
    xcb_screen_t* screen = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    // One buffer is enough because present_frame waits for the queue before it returns.
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    std::vector<VkSemaphore> acquired;  // one per window
    // One semaphore serves all windows, since they are presented in a single call.
    VkSemaphore rendered = VK_NULL_HANDLE;
    std::vector<Window> windows;
    // Counts the presents since init, so the number in a "present N: R" answer starts at 1 and
    // does not restart with each command. A frame that stops at the acquire is not counted.
    uint64_t frame = 0;

    void init() {
        frame = 0;
        windows.clear();
        acquired.clear();
        xcb = xcb_connect(nullptr, nullptr);
        // xcb_connect returns a connection object even when it fails, so the error has to be asked
        // for and a null check would not find it.
        if (xcb_connection_has_error(xcb)) die("no X display");
        // Points into the connection's own setup data, so it is valid until xcb_disconnect.
        screen = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data;

        const char* exts[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XCB_SURFACE_EXTENSION_NAME};
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO,
                              nullptr,
                              "present-harness",
                              1,
                              nullptr,
                              0,
                              VK_API_VERSION_1_1};
        VkInstanceCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ii.pApplicationInfo = &app;
        ii.enabledExtensionCount = 2;
        ii.ppEnabledExtensionNames = exts;
        check(vkCreateInstance(&ii, nullptr, &instance), "vkCreateInstance");
        // Asks for at most one device. With several present the call returns VK_INCOMPLETE and
        // still fills in the first, so the count is tested and not the result.
        uint32_t n = 1;
        vkEnumeratePhysicalDevices(instance, &n, &gpu);
        if (n == 0) die("no device");

        const float prio = 1.0f;
        VkDeviceQueueCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        // Family 0 is used without a query. The clears and the presents both go to this queue, so
        // the family has to support both.
        qi.queueFamilyIndex = 0;
        qi.queueCount = 1;
        qi.pQueuePriorities = &prio;
        const char* dexts[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
        VkDeviceCreateInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        di.queueCreateInfoCount = 1;
        di.pQueueCreateInfos = &qi;
        di.enabledExtensionCount = 1;
        di.ppEnabledExtensionNames = dexts;
        check(vkCreateDevice(gpu, &di, nullptr, &device), "vkCreateDevice");
        vkGetDeviceQueue(device, 0, 0, &queue);

        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Without this flag the pool would not allow vkResetCommandBuffer on the single buffer
        // that present_frame reuses.
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        check(vkCreateCommandPool(device, &pi, nullptr, &pool), "vkCreateCommandPool");
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        check(vkAllocateCommandBuffers(device, &ai, &cmd), "vkAllocateCommandBuffers");
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Created unsignalled, which is the state present_frame expects at its submit and restores
        // at its end.
        check(vkCreateFence(device, &fi, nullptr, &fence), "vkCreateFence");
        VkSemaphoreCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        check(vkCreateSemaphore(device, &si, nullptr, &rendered), "vkCreateSemaphore");

        // Both lists get their full size before the loop, so the reference to each window and the
        // pointer to each semaphore stay valid while they are filled.
        windows.resize(static_cast<std::size_t>(o.swapchains));
        acquired.resize(windows.size());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            check(vkCreateSemaphore(device, &si, nullptr, &acquired[i]), "vkCreateSemaphore");
            Window& w = windows[i];
            w.window = xcb_generate_id(xcb);
            const uint32_t values[] = {screen->black_pixel};
            // The windows stand side by side with 10 pixels between them: at 640 wide the second
            // starts at x = 650. An overlap could cover part of the first window, whose pixels are
            // read back.
            xcb_create_window(xcb, XCB_COPY_FROM_PARENT, w.window, screen->root,
                              static_cast<int16_t>(i * (o.width + 10)), 0,
                              static_cast<uint16_t>(o.width), static_cast<uint16_t>(o.height), 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                              values);
            xcb_map_window(xcb, w.window);
            // xcb only queues requests; this sends the create and map to the server before a
            // surface is made for the window.
            xcb_flush(xcb);
            VkXcbSurfaceCreateInfoKHR xi{};
            xi.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
            xi.connection = xcb;
            xi.window = w.window;
            check(vkCreateXcbSurfaceKHR(instance, &xi, nullptr, &w.surface),
                  "vkCreateXcbSurfaceKHR");
        }
        make_swapchains();
    }

    // Serves both the first creation, when the old handle is null, and a recreate, when the caller
    // must have made the device idle because the old swapchain is destroyed here.
    void make_swapchains() {
        for (Window& w : windows) {
            VkSwapchainCreateInfoKHR ci{};
            ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
            ci.surface = w.surface;
            ci.minImageCount = o.images;
            // UNORM stores the clear values without sRGB encoding, and the B, G, R byte order is
            // the one only_clear expects, so the bytes can be compared directly.
            ci.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
            ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
            ci.imageExtent = {o.width, o.height};
            ci.imageArrayLayers = 1;
            // The harness itself needs just the transfer usage, for vkCmdClearColorImage. The
            // colour attachment bit is there for whatever else may draw into the images.
            ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                            (o.colour_usage ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : 0);
            ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
            ci.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
            ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
            // Immediate: the software presentation puts the image before the call returns.
            ci.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
            ci.clipped = VK_TRUE;
            ci.oldSwapchain = w.swapchain;
            VkSwapchainKHR next = VK_NULL_HANDLE;
            // The new swapchain is made while the old one still exists, because oldSwapchain must
            // be a live handle; the old one is destroyed straight after.
            check(vkCreateSwapchainKHR(device, &ci, nullptr, &next), "vkCreateSwapchainKHR");
            if (w.swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(device, w.swapchain, nullptr);
            w.swapchain = next;
            // minImageCount is a lower limit and the driver may create more, so the real number is
            // asked for first and the handles second.
            uint32_t n = 0;
            vkGetSwapchainImagesKHR(device, w.swapchain, &n, nullptr);
            w.images.resize(n);
            vkGetSwapchainImagesKHR(device, w.swapchain, &n, w.images.data());
        }
    }

    // Records a layout change for the one mip level and layer of an image. All stages wait on all
    // stages, which is broader than needed but suits every transition used here.
    void barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                 VkAccessFlags dst) {
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.srcAccessMask = src;
        b.dstAccessMask = dst;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
    }

    // One frame; the present's result.
    VkResult present_frame(bool bad_index) {
        std::vector<uint32_t> indices(windows.size());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            VkResult r = vkAcquireNextImageKHR(device, windows[i].swapchain, UINT64_MAX,
                                               acquired[i], VK_NULL_HANDLE, &indices[i]);
            // A suboptimal acquire still hands over a usable image, so the frame goes on.
            if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return r;
        }
        vkResetCommandBuffer(cmd, 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cmd, &bi);
        const VkClearColorValue colour{{o.clear[0], o.clear[1], o.clear[2], 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (std::size_t i = 0; i < windows.size(); ++i) {
            VkImage image = windows[i].images[indices[i]];
            // UNDEFINED as the old layout lets the contents be dropped. It fits a new image and a
            // reused one alike, and the clear overwrites every pixel, so nothing drawn in an
            // earlier frame stays.
            barrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                    VK_ACCESS_TRANSFER_WRITE_BIT);
            vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                                 &range);
            // The destination access is 0 because presentation makes the memory visible to itself.
            barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                    VK_ACCESS_TRANSFER_WRITE_BIT, 0);
        }
        vkEndCommandBuffer(cmd);
        // Vulkan reads one stage mask for each wait semaphore, so this list must be as long as
        // acquired.
        std::vector<VkPipelineStageFlags> stages(windows.size(),
                                                 VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.waitSemaphoreCount = static_cast<uint32_t>(acquired.size());
        si.pWaitSemaphores = acquired.data();
        si.pWaitDstStageMask = stages.data();
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cmd;
        // Signalled only when the present will wait on it. A binary semaphore signalled with no
        // wait after it could not be signalled again by the next frame.
        si.signalSemaphoreCount = o.waits > 0 ? 1 : 0;
        si.pSignalSemaphores = &rendered;
        check(vkQueueSubmit(queue, 1, &si, fence), "vkQueueSubmit");
        // Without a semaphore on the present, the clearing must be done before it.
        if (o.waits == 0) vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);

        std::vector<VkSwapchainKHR> chains;
        for (const Window& w : windows) chains.push_back(w.swapchain);
        // Changed after the clears were recorded, so they used the real index. With three images
        // the valid ones are 0 to 2, and 3 is sent.
        if (bad_index) indices[0] = static_cast<uint32_t>(windows[0].images.size());
        VkPresentInfoKHR pi{};
        pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        pi.waitSemaphoreCount = o.waits > 0 ? 1 : 0;
        pi.pWaitSemaphores = &rendered;
        pi.swapchainCount = static_cast<uint32_t>(chains.size());
        pi.pSwapchains = chains.data();
        pi.pImageIndices = indices.data();
        // Kept and returned, not checked, because a test may want to see the failure.
        const VkResult r = vkQueuePresentKHR(queue, &pi);
        // Exactly one of the two fence waits runs, so the fence has been signalled by the time it
        // is reset.
        if (o.waits > 0) vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
        vkResetFences(device, 1, &fence);
        // Also waits for other work on this queue, so the command buffer can be reset at the start
        // of the next frame.
        vkQueueWaitIdle(queue);
        ++frame;
        return r;
    }

    // The first window's pixels, BGRX rows.
    std::string pixels() {
        // A round trip first, so every image put before is in the window.
        free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
        // Replies from xcb are allocated with malloc and belong to the caller, hence the free on
        // each. The plane mask of all ones asks for every bit of a pixel. With no reply the result
        // is an empty string.
        auto* reply = xcb_get_image_reply(
            xcb,
            xcb_get_image(xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, windows[0].window, 0, 0,
                          static_cast<uint16_t>(o.width), static_cast<uint16_t>(o.height), ~0u),
            nullptr);
        if (reply == nullptr) return {};
        std::string out(reinterpret_cast<const char*>(xcb_get_image_data(reply)),
                        static_cast<std::size_t>(xcb_get_image_data_length(reply)));
        free(reply);
        return out;
    }

    bool only_clear(const std::string& px) const {
        // Adding a half rounds to the nearest byte. A product that lands just under 32 would
        // otherwise be truncated to 31 and no pixel would match.
        const auto byte = [](float v) { return static_cast<unsigned char>(v * 255.0f + 0.5f); };
        const unsigned char b = byte(o.clear[2]), g = byte(o.clear[1]), r = byte(o.clear[0]);
        // Steps over whole four-byte pixels and compares three bytes; the fourth carries no
        // colour.
        for (std::size_t i = 0; i + 3 < px.size(); i += 4)
            if (static_cast<unsigned char>(px[i]) != b ||
                static_cast<unsigned char>(px[i + 1]) != g ||
                static_cast<unsigned char>(px[i + 2]) != r)
                return false;
        return true;
    }

    // The file has no header, so its reader must know the window size and the row format.
    bool dump(const std::string& path) {
        const std::string px = pixels();
        if (px.empty()) return false;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        std::fwrite(px.data(), 1, px.size(), f);
        std::fclose(f);
        return true;
    }

    // Children go before parents: swapchains before their surfaces, device objects before the
    // device, surfaces before the instance. The windows and the connection come last because the
    // surfaces refer to them.
    void shutdown() {
        vkDeviceWaitIdle(device);
        for (Window& w : windows) {
            vkDestroySwapchainKHR(device, w.swapchain, nullptr);
            vkDestroySurfaceKHR(instance, w.surface, nullptr);
        }
        for (VkSemaphore s : acquired) vkDestroySemaphore(device, s, nullptr);
        vkDestroySemaphore(device, rendered, nullptr);
        vkDestroyFence(device, fence, nullptr);
        vkFreeCommandBuffers(device, pool, 1, &cmd);
        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyDevice(device, nullptr);
        vkDestroyInstance(instance, nullptr);
        for (const Window& w : windows) xcb_destroy_window(xcb, w.window);
        xcb_disconnect(xcb);
        // The assignment below clears every handle and list, and would also put the options back
        // to their defaults if they were not carried over.
        const Options keep = o;
        *this = Harness();
        o = keep;
    }
};

}  // namespace

int main(int argc, char** argv) {
    Harness h;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option at the end of the line sees an empty value. sscanf then matches nothing, so
        // --size keeps its defaults and --clear becomes black, while atoi gives 0.
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--size") {
            std::sscanf(v, "%ux%u", &h.o.width, &h.o.height);
            ++i;
        } else if (a == "--images") {
            h.o.images = static_cast<uint32_t>(std::atoi(v));
            ++i;
        } else if (a == "--waits") {
            h.o.waits = std::atoi(v);
            ++i;
        } else if (a == "--swapchains") {
            h.o.swapchains = std::atoi(v);
            ++i;
        } else if (a == "--no-colour-usage") {
            h.o.colour_usage = false;
        } else if (a == "--clear") {
            int r = 0, g = 0, b = 0;
            std::sscanf(v, "%d,%d,%d", &r, &g, &b);
            h.o.clear[0] = r / 255.0f;
            h.o.clear[1] = g / 255.0f;
            h.o.clear[2] = b / 255.0f;
            ++i;
        } else {
            die("unknown option " + a);
        }
    }
    h.init();
    bool live = true;
    std::string line;
    // The end of the input leaves the loop just as quit does, and both reach the final shutdown.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string answer = "ok";
        // After a shutdown the handles are null, so just the commands that do not touch them are
        // let through.
        if (!live && cmd != "init" && cmd != "idle" && cmd != "threads" && cmd != "quit") {
            answer = "error: shut down";
        } else if (cmd == "frames" || cmd == "bad-index") {
            long n = 1;
            // A bare "frames" leaves n at 1, since there is nothing left on the line to read.
            if (cmd == "frames") in >> n;
            const auto start = std::chrono::steady_clock::now();
            for (long k = 0; k < n; ++k) {
                const VkResult r = h.present_frame(cmd == "bad-index");
                // Keeps the first result that is not success, and goes on presenting the remaining
                // frames so a test can watch what follows it.
                if (r != VK_SUCCESS && answer == "ok")
                    answer = "present " + std::to_string(h.frame) + ": " + std::to_string(r);
            }
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            // On success the answer also carries the mean milliseconds per frame. The test for n >
            // 0 avoids dividing by zero.
            if (answer == "ok" && n > 0)
                answer = "ok " + std::to_string(ms / static_cast<double>(n));
        } else if (cmd == "await-hud" || cmd == "await-clear") {
            long n = 0;
            in >> n;
            const bool want_clear = cmd == "await-clear";
            answer = "timeout";
            for (long k = 1; k <= n; ++k) {
                h.present_frame(false);
                // Reads the window back after each present, so the number answered is that of the
                // first frame where the wanted state was seen. With n at 0 the answer stays
                // "timeout".
                if (h.only_clear(h.pixels()) == want_clear) {
                    answer = "ok " + std::to_string(k);
                    break;
                }
            }
        } else if (cmd == "run") {
            std::string rest;
            // Takes the rest of the line so that a command with spaces stays whole. The loop
            // blocks until the shell returns, and any status but zero counts as an error.
            std::getline(in, rest);
            if (std::system(rest.c_str()) != 0) answer = "error: " + rest;
        } else if (cmd == "dump") {
            std::string path;
            in >> path;
            if (!h.dump(path)) answer = "error: no image";
        } else if (cmd == "recreate") {
            // The old swapchains are destroyed in the next call, so no work may still be using
            // their images.
            vkDeviceWaitIdle(h.device);
            h.make_swapchains();
        } else if (cmd == "shutdown") {
            h.shutdown();
            live = false;
        } else if (cmd == "init") {
            // An init while everything is up tears it down first, so the old objects are not lost.
            if (live) h.shutdown();
            h.init();
            live = true;
        } else if (cmd == "idle") {
            long ms = 0;
            in >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (cmd == "threads") {
            long n = 0;
            // Linux lists one directory here per thread of the process, so threads started by the
            // driver or a layer are counted too.
            for ([[maybe_unused]] const auto& t :
                 std::filesystem::directory_iterator("/proc/self/task"))
                ++n;
            answer = "ok threads " + std::to_string(n);
        } else if (cmd == "quit") {
            break;
        } else {
            answer = "error: unknown command " + cmd;
        }
        std::printf("%s\n", answer.c_str());
        // stdout is fully buffered when it is a pipe; without the flush a test waiting for its
        // answer would block.
        std::fflush(stdout);
    }
    // Skipped after a shutdown command, when there is nothing left to destroy.
    if (live) h.shutdown();
    return 0;
}
