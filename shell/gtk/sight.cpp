/*
 * Tracks whether the window's frames are being answered, using signals on its frame clock. A frame
 * that paints sets m_painted; its after-paint starts the FRAME_WAIT timer and requests an update
 * phase, and the update that follows clears the wait and puts the window back in sight. If the
 * timer fires first, the window goes out of sight. The map and unmap handlers reset this state
 * directly, without calling on_change, and probe() queues a one-pixel draw so that an idle window
 * still commits a frame.
 */
#include "sight.hpp"

namespace shell::gtk {

FrameSight::FrameSight(GtkWidget* window, std::function<void(bool in_sight)> on_change)
    : m_window(window)
    , m_on_change(std::move(on_change))
{
    // Connected after the default handler so that the GdkWindow, and with it the frame clock,
    // exists by the time on_realize reads it.
    m_realize_handler = g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect_swapped(window, "map", G_CALLBACK(+[](FrameSight* self) {
        self->m_mapped = true;
        // In sight until a frame says otherwise: a window that comes up is drawn.
        self->m_awaiting = false;
        self->m_in_sight = true;
        self->m_last_answer = Clock::now();
    }), this);
    g_signal_connect_swapped(window, "unmap", G_CALLBACK(+[](FrameSight* self) {
        self->m_mapped = false;
        self->m_awaiting = false;
        self->m_in_sight = true;
        // Clearing the probe deadline stops answered() from probing again after a remap.
        self->m_probe_until = {};
    }), this);
    if (gtk_widget_get_realized(window))
        attach(gdk_window_get_frame_clock(gtk_widget_get_window(window)));
}

FrameSight::~FrameSight()
{
    if (m_wait_source)
        g_source_remove(m_wait_source);
    detach();
    // The window outlives this object only when it is being destroyed.
    g_signal_handlers_disconnect_by_data(m_window, this);
}

void FrameSight::attach(GdkFrameClock* clock)
{
    // A repeated realize on the same clock returns here, so the handlers are never connected
    // twice.
    if (!clock || clock == m_clock)
        return;
    detach();
    m_clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    m_handlers[0] = g_signal_connect(clock, "paint", G_CALLBACK(on_paint), this);
    m_handlers[1] = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), this);
    m_handlers[2] = g_signal_connect(clock, "update", G_CALLBACK(on_update), this);
}

void FrameSight::detach()
{
    if (!m_clock)
        return;
    for (auto& handler : m_handlers) {
        g_signal_handler_disconnect(m_clock, handler);
        handler = 0;
    }
    g_object_unref(m_clock);
    m_clock = nullptr;
}

void FrameSight::on_realize(GtkWidget* window, gpointer self)
{
    static_cast<FrameSight*>(self)->attach(gdk_window_get_frame_clock(gtk_widget_get_window(window)));
}

// "paint" runs only in a frame that draws; "after-paint" ends every frame.
void FrameSight::on_paint(GdkFrameClock*, gpointer self) { static_cast<FrameSight*>(self)->m_painted = true; }

void FrameSight::on_after_paint(GdkFrameClock* clock, gpointer data)
{
    auto* self = static_cast<FrameSight*>(data);
    // A frame that drew nothing commits nothing, so there is no answer to wait for.
    if (!self->m_painted)
        return;
    self->m_painted = false;
    if (!self->m_mapped)
        return;
    // GDK has committed what was drawn and holds the clock until the compositor's
    // answer: the next frame, asked for here, is that answer.
    if (!self->m_awaiting) {
        self->m_awaiting = true;
        self->m_asked = Clock::now();
        // Only one timer runs at a time: a leftover one is removed before the new one is added.
        if (self->m_wait_source)
            g_source_remove(self->m_wait_source);
        self->m_wait_source = g_timeout_add(static_cast<guint>(FRAME_WAIT.count()), on_wait_over, self);
    }
    // The update phase runs once GDK releases the clock, which is what makes on_update the answer.
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_UPDATE);
}

void FrameSight::on_update(GdkFrameClock*, gpointer self) { static_cast<FrameSight*>(self)->answered(); }

void FrameSight::answered()
{
    if (!m_awaiting)
        return;
    m_awaiting = false;
    m_last_answer = Clock::now();
    if (m_wait_source) {
        g_source_remove(m_wait_source);
        m_wait_source = 0;
    }
    set_in_sight(true);
    // After probe_for(5000ms), each answer in the next 5 s queues another probe, so the window
    // keeps being asked.
    if (m_last_answer < m_probe_until)
        probe();
}

gboolean FrameSight::on_wait_over(gpointer data)
{
    auto* self = static_cast<FrameSight*>(data);
    self->m_wait_source = 0;
    // m_awaiting stays true, so the late answer still reaches answered() and brings the window
    // back into sight.
    if (self->m_awaiting && self->m_mapped)
        self->set_in_sight(false);
    return G_SOURCE_REMOVE;
}

void FrameSight::set_in_sight(bool in_sight)
{
    if (in_sight == m_in_sight)
        return;
    m_in_sight = in_sight;
    if (m_on_change)
        m_on_change(in_sight);
}

void FrameSight::probe()
{
    // A frame still waiting asks already; a window out of sight waits there, at no cost.
    if (!m_mapped || !m_clock || m_awaiting)
        return;
    gtk_widget_queue_draw_area(m_window, 0, 0, 1, 1);
}

void FrameSight::probe_for(std::chrono::milliseconds span)
{
    m_probe_until = Clock::now() + span;
    probe();
}

bool FrameSight::drawn_lately() const
{
    if (!m_mapped)
        return false;
    if (!m_in_sight)
        return false;
    auto const now = Clock::now();
    // If the frame was asked at t and it is now t+0.4 s, this returns true; at t+1.2 s it returns
    // false, even before on_wait_over has run.
    if (m_awaiting)
        return now - m_asked < FRAME_WAIT;
    return now - m_last_answer < FRAME_WAIT;
}

}
