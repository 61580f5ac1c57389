#pragma once
// Whether a Wayland compositor shows a window, learnt from the window's frame clock.
//
// Wayland never tells a client that its window is minimized. What it does tell: a
// compositor answers each frame a window commits (its frame callback) once it has
// drawn it, and GDK holds the window's frame clock until that answer comes. A
// window it does not show (minimized, on a workspace nobody looks at) gets no
// answer and its clock stays held; the answer comes, and the clock moves on, the
// moment the window is drawn again. So a frame that has waited FRAME_WAIT for its
// answer puts the window out of sight, and the next answer brings it back.
//
// A window draws nothing while nothing on it changes, and then asks no question:
// probe() makes it draw one pixel again, so that the answer, or its absence, tells.

#include <chrono>
#include <functional>

#include <gtk/gtk.h>

namespace shell::gtk {

// How long a frame may wait for the compositor before the window counts as out of
// sight. A shown window's frames were answered within 0.2 s on a loaded machine.
inline constexpr std::chrono::milliseconds FRAME_WAIT { 1000 };

class FrameSight {
public:
    using Clock = std::chrono::steady_clock;

    // Follows `window` (a toplevel) from its realize on. `on_change` runs on the
    // main thread with the new answer of in_sight().
    FrameSight(GtkWidget* window, std::function<void(bool in_sight)> on_change);
    ~FrameSight();
    FrameSight(FrameSight const&) = delete;
    FrameSight& operator=(FrameSight const&) = delete;

    // The window was mapped or unmapped: a mapped window counts as in sight until
    // a frame says otherwise; an unmapped one asks nothing.
    void set_mapped(bool);

    // Has the window draw a pixel, unless a frame of its own is already waiting
    // for its answer.
    void probe();
    // Probes again after every answer, for `span`: a window the compositor keeps
    // drawing then keeps being answered, one it stops drawing is not.
    void probe_for(std::chrono::milliseconds span);

    [[nodiscard]] bool in_sight() const { return m_in_sight; }
    // In sight, with an answer no older than FRAME_WAIT or a frame still waiting
    // for less: what a compositor that goes on drawing the window looks like.
    [[nodiscard]] bool drawn_lately() const;

private:
    void attach(GdkFrameClock*);
    void detach();
    void answered();
    void set_in_sight(bool);

    static void on_realize(GtkWidget*, gpointer self);
    static void on_paint(GdkFrameClock*, gpointer self);
    static void on_after_paint(GdkFrameClock*, gpointer self);
    static void on_update(GdkFrameClock*, gpointer self);
    static gboolean on_wait_over(gpointer self);

    GtkWidget* m_window;
    std::function<void(bool)> m_on_change;
    GdkFrameClock* m_clock = nullptr;
    gulong m_handlers[3] {};
    gulong m_realize_handler = 0;
    bool m_mapped = false;
    bool m_in_sight = true;
    bool m_painted = false;  // this frame drew: its commit waits for an answer
    bool m_awaiting = false; // a frame that drew has had no answer yet
    Clock::time_point m_asked {};
    Clock::time_point m_last_answer {};
    Clock::time_point m_probe_until {};
    guint m_wait_source = 0;
};

}
