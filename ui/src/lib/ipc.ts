// The shell injects this object at document start; it is the page's only way
// to reach the program.
export interface ShellEvent {
  event: string;
  id: number;
  payload: unknown;
}

interface ShellIpc {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    __SHELL_IPC__?: ShellIpc;
  }
}

function shell(): ShellIpc {
  const ipc = window.__SHELL_IPC__;
  if (!ipc) throw "El canal de comandos no está disponible";
  return ipc;
}

export function invoke<T>(cmd: string, args: object = {}): Promise<T> {
  try {
    return shell().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const ipc = shell();
  const id = await ipc.listen(event, (e) => handler(e.payload as T));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    ipc.unlisten(event, id).catch(() => {});
  };
}

// A rejection reaches the user as its text, unchanged.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
