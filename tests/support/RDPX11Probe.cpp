// A tiny X client for the RDP tests and benchmark, run on the Xvfb display
// that the shadow server shares.
//   pattern: a full-screen window in four coloured quadrants (top left red,
//            top right green, bottom left blue, bottom right white); takes the
//            keyboard focus and prints "key <keycode> <keysym>" per key press.
//   animate: repaints the whole screen in a new colour every 16 ms.
// Prints "ready" once its window is on the screen.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

unsigned long rgb(Display* display, int screen, unsigned short r, unsigned short g, unsigned short b)
{
    XColor color{};
    color.red = r * 257;
    color.green = g * 257;
    color.blue = b * 257;
    color.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(display, DefaultColormap(display, screen), &color);
    return color.pixel;
}

void paintPattern(Display* display, int screen, Window window, GC gc, int width, int height)
{
    const int halfW = width / 2, halfH = height / 2;
    XSetForeground(display, gc, rgb(display, screen, 255, 0, 0));
    XFillRectangle(display, window, gc, 0, 0, halfW, halfH);
    XSetForeground(display, gc, rgb(display, screen, 0, 255, 0));
    XFillRectangle(display, window, gc, halfW, 0, width - halfW, halfH);
    XSetForeground(display, gc, rgb(display, screen, 0, 0, 255));
    XFillRectangle(display, window, gc, 0, halfH, halfW, height - halfH);
    XSetForeground(display, gc, rgb(display, screen, 255, 255, 255));
    XFillRectangle(display, window, gc, halfW, halfH, width - halfW, height - halfH);
    XFlush(display);
}

} // namespace

int main(int argc, char** argv)
{
    const bool animate = argc > 1 && std::strcmp(argv[1], "animate") == 0;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | ExposureMask | StructureNotifyMask;
    Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    GC gc = XCreateGC(display, window, 0, nullptr);
    XMapRaised(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify)
            break;
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    paintPattern(display, screen, window, gc, width, height);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    if (animate) {
        unsigned frame = 0;
        for (;;) {
            ++frame;
            XSetForeground(display, gc,
                           rgb(display, screen, (frame * 7) & 0xFF, (frame * 13) & 0xFF, (frame * 29) & 0xFF));
            XFillRectangle(display, window, gc, 0, 0, width, height);
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }

    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose && event.xexpose.count == 0)
            paintPattern(display, screen, window, gc, width, height);
        if (event.type == KeyPress) {
            const KeySym symbol = XLookupKeysym(&event.xkey, 0);
            const char* name = XKeysymToString(symbol);
            std::printf("key %u %s\n", event.xkey.keycode, name ? name : "?");
            std::fflush(stdout);
        }
    }
}
