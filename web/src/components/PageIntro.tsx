import type { ReactNode } from 'react';

/** The header of a view: a small eyebrow, the title, one line of description and the view's actions. */
export function PageIntro({ eyebrow, title, description, actions }: {
  eyebrow?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <header className="page-intro">
      <div className="page-intro__text">
        {eyebrow ? <div className="eyebrow">{eyebrow}</div> : null}
        <h1 className="page-intro__title">{title}</h1>
        {description ? <p className="page-intro__description">{description}</p> : null}
      </div>
      {actions ? <div className="page-intro__actions">{actions}</div> : null}
    </header>
  );
}
