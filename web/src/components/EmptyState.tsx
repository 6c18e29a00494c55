import type { LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';

/** The block a list shows when it has nothing in it. */
export function EmptyState({ icon: Icon, title, description, action }: {
  icon?: LucideIcon;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="empty-state">
      {Icon ? (
        <div className="empty-state__icon" aria-hidden>
          <Icon size={22} />
        </div>
      ) : null}
      <h3 className="empty-state__title">{title}</h3>
      {description ? <p className="empty-state__description">{description}</p> : null}
      {action ? <div className="empty-state__action">{action}</div> : null}
    </div>
  );
}
