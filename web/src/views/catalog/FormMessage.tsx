export interface Message { text: string; error: boolean }

/** A dialog's message line: a notice, or an error in the error style; absent when there is none. */
export function FormMessage({ message }: { message: Message | null }) {
  if (!message) return null;
  return (
    <p className={`form-message${message.error ? ' form-message--error' : ''}`} role={message.error ? 'alert' : 'status'}>
      {message.text}
    </p>
  );
}
