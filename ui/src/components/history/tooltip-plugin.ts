import type uPlot from "uplot";

const LINE_COLOR = "#22d3ee";
const OFFSET = 12;

export interface TooltipContent {
  title: string;
  line: string;
}

export function tooltipContent(time: string, percent: number): TooltipContent {
  return { title: time, line: `percent : ${percent}` };
}

// A box that follows the pointer over the plot, showing the row under it.
export function tooltipPlugin(timeAt: (idx: number) => string): uPlot.Plugin {
  let box: HTMLDivElement;
  let title: HTMLDivElement;
  let line: HTMLDivElement;

  const hide = () => {
    box.style.display = "none";
  };

  return {
    hooks: {
      init: (u) => {
        box = document.createElement("div");
        box.setAttribute("role", "tooltip");
        Object.assign(box.style, {
          position: "absolute",
          display: "none",
          pointerEvents: "none",
          zIndex: "10",
          whiteSpace: "nowrap",
          background: "#11161d",
          border: "1px solid #2a3444",
          borderRadius: "8px",
          fontSize: "12px",
          lineHeight: "1.4",
          padding: "6px 10px",
        });
        title = document.createElement("div");
        title.style.color = "#e6edf3";
        line = document.createElement("div");
        line.style.color = LINE_COLOR;
        box.append(title, line);
        u.over.appendChild(box);
        u.over.addEventListener("mouseleave", hide);
      },
      setCursor: (u) => {
        const { idx, left, top } = u.cursor;
        if (idx == null || left == null || top == null || left < 0 || top < 0) {
          hide();
          return;
        }
        const value = u.data[1][idx];
        if (value == null) {
          hide();
          return;
        }
        const content = tooltipContent(timeAt(idx), value);
        title.textContent = content.title;
        line.textContent = content.line;
        box.style.display = "block";
        // Keep the box inside the plot: flip it to the other side near the edges.
        const w = box.offsetWidth;
        const h = box.offsetHeight;
        const x = left + OFFSET + w > u.over.clientWidth ? left - OFFSET - w : left + OFFSET;
        const y = top + OFFSET + h > u.over.clientHeight ? top - OFFSET - h : top + OFFSET;
        box.style.transform = `translate(${Math.max(0, x)}px, ${Math.max(0, y)}px)`;
        box.style.left = "0";
        box.style.top = "0";
      },
      destroy: (u) => {
        u.over.removeEventListener("mouseleave", hide);
        box.remove();
      },
    },
  };
}
