// Markdown from the backend (reports, release notes, chat answers). Raw HTML inside it is not
// drawn; links open in the desktop's browser through the opener, never inside the web view.
import DOMPurify from 'dompurify';
import type { MouseEvent } from 'react';
import ReactMarkdown, { type Components, defaultUrlTransform } from 'react-markdown';
import type { PluggableList } from 'unified';
import remarkGfm from 'remark-gfm';
import { openExternal, openableUrl } from './links';

function onLinkClick(event: MouseEvent<HTMLAnchorElement>, href: string | undefined) {
  event.preventDefault();
  openExternal(href);
}

/**
 * `plugins`: remark plugins run after the GitHub extensions (a report's own shaping);
 * `rehypePlugins` and `components` draw what those add (a report's formulas and diagrams).
 */
export function Markdown({
  text,
  className,
  plugins,
  rehypePlugins,
  components,
}: {
  text: string;
  className?: string;
  plugins?: PluggableList;
  rehypePlugins?: PluggableList;
  components?: Components;
}) {
  return (
    <div className={className ?? 'mk-markdown'}>
      <ReactMarkdown
        remarkPlugins={plugins ? [remarkGfm, ...plugins] : [remarkGfm]}
        rehypePlugins={rehypePlugins}
        skipHtml
        urlTransform={(url) => defaultUrlTransform(url)}
        components={{
          a: ({ href, children }) =>
            openableUrl(href) ? (
              <a href={href} rel="noreferrer noopener" onClick={(e) => onLinkClick(e, href)}>
                {children}
              </a>
            ) : (
              <span>{children}</span>
            ),
          img: ({ src, alt }) =>
            typeof src === 'string' && /^https:\/\//i.test(src) ? <img src={src} alt={alt ?? ''} /> : null,
          ...components,
        }}
      >
        {text}
      </ReactMarkdown>
    </div>
  );
}

/** HTML from the backend with scripts, handlers, forms and styles taken out. */
export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
    ALLOW_DATA_ATTR: false,
  });
}

/** Draws sanitized HTML; its links open through the opener. */
export function SafeHtml({ html, className }: { html: string; className?: string }) {
  return (
    <div
      className={className}
      onClick={(event) => {
        const link = (event.target as HTMLElement).closest('a');
        if (link) {
          event.preventDefault();
          openExternal(link.getAttribute('href'));
        }
      }}
      dangerouslySetInnerHTML={{ __html: sanitizeHtml(html) }}
    />
  );
}
