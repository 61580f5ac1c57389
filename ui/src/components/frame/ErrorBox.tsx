export function ErrorBox({ text }: { text: string }) {
  return (
    <div role="alert" className="card mb-4 border-danger/40 bg-danger/10 text-sm text-danger">
      {text}
    </div>
  );
}
