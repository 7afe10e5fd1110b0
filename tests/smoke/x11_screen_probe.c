/* Prints what the X screen shows, in two numbers: a hash of its pixels (to see that it changed)
 * and how many distinct colours it has, counted up to 64 (to see that something is drawn). Much
 * cheaper than a screenshot, so a test can poll it. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>

#define MAX_COLOURS 64

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, (unsigned)attributes.width, (unsigned)attributes.height, AllPlanes,
                            ZPixmap);
  if (image == NULL) {
    fprintf(stderr, "cannot read the screen\n");
    XCloseDisplay(display);
    return 1;
  }
  uint64_t hash = 14695981039346656037ULL; /* FNV-1a */
  unsigned long colours[MAX_COLOURS];
  int colour_count = 0;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      for (int shift = 0; shift < 32; shift += 8) {
        hash ^= (pixel >> shift) & 0xFFu;
        hash *= 1099511628211ULL;
      }
      if (colour_count < MAX_COLOURS) {
        int known = 0;
        for (int i = 0; i < colour_count && !known; ++i) known = colours[i] == pixel;
        if (!known) colours[colour_count++] = pixel;
      }
    }
  }
  printf("%016llx %d\n", (unsigned long long)hash, colour_count);
  XDestroyImage(image);
  XCloseDisplay(display);
  return 0;
}
