import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';

// Model output is untrusted: raw HTML is dropped, only http and https links
// survive (they open outside the window without a referrer) and images are
// never fetched: they show as their alternative text.

export function safeUrl(url: string): string | null {
  const trimmed = url.trim();
  try {
    const parsed = new URL(trimmed);
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? trimmed : null;
  } catch {
    return null;
  }
}

const COMPONENTS: Components = {
  a: ({ href, children }) =>
    href ? <a href={href} target="_blank" rel="noreferrer noopener">{children}</a> : <span>{children}</span>,
  img: ({ alt }) => <span className="markdown__image-alt">{alt ?? ''}</span>,
};

export default function Markdown({ text }: { text: string }) {
  return (
    <div className="markdown">
      <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml urlTransform={(url) => safeUrl(url) ?? ''} components={COMPONENTS}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
