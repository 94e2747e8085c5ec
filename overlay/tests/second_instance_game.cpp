// second-instance-game: a game's start-up with two Vulkan instances, as some engines do
// it. Instance B is made and kept (with the surface extensions, but it never gets a
// surface nor a look at its devices), then the game's X connection and window, instance
// A, a surface on the window, and the surface queries on A's first physical device.
// Prints one line per query, "<query>: <VkResult>", and exits 0 when every query
// succeeded, 1 otherwise (2 when Vulkan could not be set up).

#include <xcb/xcb.h>
// The xcb types first: the Vulkan xcb header uses them.
#include <vulkan/vulkan.h>
#include <vulkan/vulkan_xcb.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

VkInstance make_instance() {
    const char* exts[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XCB_SURFACE_EXTENSION_NAME};
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "second-instance-game";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ii.pApplicationInfo = &app;
    ii.enabledExtensionCount = 2;
    ii.ppEnabledExtensionNames = exts;
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult r = vkCreateInstance(&ii, nullptr, &instance);
    if (r != VK_SUCCESS) {
        std::printf("vkCreateInstance: %d\n", r);
        return VK_NULL_HANDLE;
    }
    return instance;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const VkInstance b = make_instance();
    if (b == VK_NULL_HANDLE) return 2;

    // A connection the X server dropped as it opened fails the game as a lost surface
    // would, and is told apart here.
    xcb_connection_t* xcb = xcb_connect(nullptr, nullptr);
    if (const int error = xcb_connection_has_error(xcb); error != 0) {
        std::printf("xcb_connect: %d\n", error);
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data;
    const xcb_window_t window = xcb_generate_id(xcb);
    xcb_create_window(xcb, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 320, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(xcb, window);
    xcb_flush(xcb);

    int status = 2;
    const VkInstance a = make_instance();
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (a != VK_NULL_HANDLE) {
        VkXcbSurfaceCreateInfoKHR si{};
        si.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
        si.connection = xcb;
        si.window = window;
        const VkResult made = vkCreateXcbSurfaceKHR(a, &si, nullptr, &surface);
        std::uint32_t count = 0;
        vkEnumeratePhysicalDevices(a, &count, nullptr);
        std::vector<VkPhysicalDevice> gpus(count);
        vkEnumeratePhysicalDevices(a, &count, gpus.data());
        if (made != VK_SUCCESS) {
            std::printf("vkCreateXcbSurfaceKHR: %d\n", made);
        } else if (count == 0) {
            std::printf("no device\n");
        } else {
            VkBool32 supported = VK_FALSE;
            const VkResult support =
                vkGetPhysicalDeviceSurfaceSupportKHR(gpus[0], 0, surface, &supported);
            std::printf("vkGetPhysicalDeviceSurfaceSupportKHR: %d\n", support);
            VkSurfaceCapabilitiesKHR caps{};
            const VkResult capabilities =
                vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpus[0], surface, &caps);
            std::printf("vkGetPhysicalDeviceSurfaceCapabilitiesKHR: %d\n", capabilities);
            status =
                support == VK_SUCCESS && supported == VK_TRUE && capabilities == VK_SUCCESS ? 0 : 1;
        }
        if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(a, surface, nullptr);
        vkDestroyInstance(a, nullptr);
    }
    xcb_destroy_window(xcb, window);
    xcb_disconnect(xcb);
    vkDestroyInstance(b, nullptr);
    return status;
}
