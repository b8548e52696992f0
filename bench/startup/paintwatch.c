/* paintwatch: starts a program and watches the X screen until its window
 * shows a settled picture, then reports when that picture first appeared.
 *
 *   paintwatch SETTLE_MS TIMEOUT_MS -- PROGRAM ARGS...
 *
 * The screen is sampled (every 8th pixel of every 8th row) about every 5 ms
 * through MIT-SHM. After the picture has not changed for SETTLE_MS (or at
 * TIMEOUT_MS) the last frame is the settled picture. The region of interest
 * is the bounding box of the samples that differ between the screen before
 * start and the settled picture, minus its top sixth (a browser's toolbar).
 * Its content is every sample of the settled picture there that is not
 * near-white (an empty window is white, so it does not count as painted).
 * Printed on stdout, one JSON line:
 *   first_change_ms  the first frame that differs from the empty screen
 *   paint50_ms       the first frame with half the content as settled
 *   paint90_ms       the first frame with 90% of the content as settled
 *   pid              the program's process id (it keeps running)
 * Then it waits for a line (or EOF) on stdin, terminates the program and exits.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { STEP = 8, MAX_FRAMES = 3000, TOLERANCE = 24 };

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    int d = (int)((a >> shift) & 0xff) - (int)((b >> shift) & 0xff);
    if (d > TOLERANCE || d < -TOLERANCE) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: paintwatch SETTLE_MS TIMEOUT_MS -- PROGRAM ARGS...\n");
    return 2;
  }
  const double settle_ms = atof(argv[1]);
  const double timeout_ms = atof(argv[2]);
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy || !XShmQueryExtension(dpy)) {
    fprintf(stderr, "paintwatch: no X display with MIT-SHM\n");
    return 2;
  }
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  const int sw = w / STEP, sh = h / STEP, n = sw * sh;

  XShmSegmentInfo shm = {0};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, NULL, &shm, w, h);
  shm.shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * h, IPC_CREAT | 0600);
  shm.shmaddr = img->data = shmat(shm.shmid, NULL, 0);
  shm.readOnly = False;
  XShmAttach(dpy, &shm);
  XSync(dpy, False);
  shmctl(shm.shmid, IPC_RMID, NULL);

  uint32_t* frames = malloc((size_t)MAX_FRAMES * n * sizeof(uint32_t));
  double* times = malloc(MAX_FRAMES * sizeof(double));
  uint32_t* base = malloc((size_t)n * sizeof(uint32_t));
  if (!frames || !times || !base) return 2;

#define GRAB(dst)                                                                   \
  do {                                                                              \
    XShmGetImage(dpy, root, img, 0, 0, AllPlanes);                                  \
    for (int y = 0; y < sh; ++y)                                                    \
      for (int x = 0; x < sw; ++x)                                                  \
        (dst)[y * sw + x] = (uint32_t)XGetPixel(img, x * STEP, y * STEP) & 0xffffff; \
  } while (0)

  GRAB(base);
  const double t0 = now_ms();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[4], argv + 4);
    perror("paintwatch: exec");
    _exit(127);
  }

  int count = 0;
  double last_change = -1;
  for (;;) {
    uint32_t* f = frames + (size_t)count * n;
    GRAB(f);
    const double t = now_ms() - t0;
    times[count] = t;
    const uint32_t* prev = count ? f - n : base;
    if (memcmp(f, prev, (size_t)n * sizeof(uint32_t)) != 0) last_change = t;
    ++count;
    if (last_change >= 0 && t - last_change >= settle_ms) break;
    if (t >= timeout_ms || count == MAX_FRAMES) break;
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      fprintf(stderr, "paintwatch: the program ended early\n");
      return 1;
    }
    usleep(5000);
  }

  const uint32_t* final = frames + (size_t)(count - 1) * n;
  int x0 = sw, y0 = sh, x1 = -1, y1 = -1;
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x)
      if (!near(base[y * sw + x], final[y * sw + x])) {
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
  if (x1 < 0) {
    fprintf(stderr, "paintwatch: nothing appeared on the screen\n");
    kill(pid, SIGTERM);
    return 1;
  }
  y0 += (y1 - y0 + 1) / 6;
  int region = 0;
  unsigned char* content = calloc((size_t)n, 1);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (!near(final[y * sw + x], 0xffffff)) {
        content[y * sw + x] = 1;
        ++region;
      }
  double first_change = -1, p50 = -1, p90 = -1;
  for (int i = 0; i < count; ++i) {
    const uint32_t* f = frames + (size_t)i * n;
    int changed = 0, settled = 0;
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        const int k = y * sw + x;
        if (f[k] != base[k]) ++changed;
        if (content[k] && near(f[k], final[k])) ++settled;
      }
    if (first_change < 0 && changed > n / 100) first_change = times[i];
    if (p50 < 0 && settled * 2 >= region) p50 = times[i];
    if (p90 < 0 && settled * 10 >= region * 9) p90 = times[i];
  }
  printf("{\"pid\":%d,\"first_change_ms\":%.1f,\"paint50_ms\":%.1f,\"paint90_ms\":%.1f,\"frames\":%d,"
         "\"settled_at_ms\":%.1f,\"content_samples\":%d}\n",
         (int)pid, first_change, p50, p90, count, times[count - 1], region);
  fflush(stdout);

  char line[64];
  (void)!fgets(line, sizeof line, stdin);
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid, NULL, WNOHANG) != pid; ++i) usleep(50000);
  if (waitpid(pid, NULL, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
  }
  XShmDetach(dpy, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(dpy);
  return 0;
}
